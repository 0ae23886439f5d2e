// Room on disk for what a workbook writes into its files (the spool of its rows and the file itself), asked for
// before each write that makes one of them longer, so that whoever hands the room out can keep many writers
// within one budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/result/result.hpp"

namespace selatan::xlsx {

class DiskRoom {
 public:
  virtual ~DiskRoom() = default;
  // Room for `bytes` more; false when there is none, and the write is not made.
  virtual bool take(std::uint64_t bytes) = 0;
  // Bytes taken before that the files no longer hold (a spool freed as it is copied into the file, or closed).
  virtual void give(std::uint64_t bytes) = 0;
  // Puts the whole file in place: `rename` gives it its path; what was taken then belongs to the file there.
  virtual Result<void> place(const std::function<Result<void>()>& rename) = 0;
};

// Asks the room, when there is one, for the bytes a write is about to add; throws WriteError with ENOSPC (the
// file's failure then reads "no space left on device") when it has none.
void take_room(DiskRoom* room, std::size_t bytes);

}  // namespace selatan::xlsx
