// A file written under a temporary name beside its final path and renamed over it once complete, so readers
// see either the earlier file or the whole new one, never a part.
#pragma once

#include <cstddef>
#include <string>

#include "platform/result/result.hpp"
#include "platform/xlsx/disk_room.hpp"
#include "platform/xlsx/temporary_file.hpp"

namespace selatan::xlsx {

// The longest path a workbook is saved under, in bytes.
inline constexpr std::size_t max_path_bytes = 207;

class ReplacingFile {
 public:
  // Creates the temporary file in the folder of path; nothing is created for a path longer than
  // max_path_bytes. Errors: "file path length exceeds maximum limit 207 characters", "open <path>: <reason>".
  Result<void> open(const std::string& path);
  int fd() const { return file_.fd(); }
  const std::string& path() const { return path_; }

  // Flushes the file to disk, closes it and renames it to the path. Errors: "sync <path>: <reason>",
  // "close <path>: <reason>", "open <path>: <reason>" (the path cannot take the file, e.g. it is a folder).
  // Dropped uncommitted, the temporary file goes. With a room, the rename is made through its place().
  Result<void> commit(DiskRoom* room = nullptr);

 private:
  std::string path_;
  TemporaryFile file_;
};

}  // namespace selatan::xlsx
