// The export folder's disk budget (EXPORT_DISK_LIMIT): the finished exports in the folder, the exports this
// instance is writing (their spools and files, as each write asks for room) and the files it is sending stay
// within the limit together. When a write needs room, the oldest finished exports (files "*.xlsx", by their
// modification time) are deleted until it fits; a file being sent is never deleted, nor one being written. A
// write that does not fit even then waits for the exports being written and sent to let their room go (up to
// the wait given, 30 s by default: as long as a reply may stall before it is cut), and is refused when its
// export cannot fit beside the folder's other files by itself, or the wait ends: the export then fails and
// leaves nothing behind.
//
// What counts: each regular file of the folder but this instance's temporaries (".xlsx-…" files), by what it
// takes on disk (its allocated blocks, or its length where that is more), a file being sent that was replaced
// or deleted since (its bytes stay on disk until it is closed), and the bytes each export being written has
// taken (granted in steps of up to 1 MiB, so that the folder is read once per step rather than per write).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/xlsx/disk_room.hpp"

namespace selatan::konsumen {

class ExportDisk;

// One export's room: handed to its workbook while it is written; once its file is in place, it holds that file
// (not deleted to make room, and counted even when it is replaced) until it is let go of, after the file is
// sent.
class ExportSpace final : public xlsx::DiskRoom {
 public:
  ExportSpace(std::shared_ptr<ExportDisk> disk, std::string path) : disk_(std::move(disk)), path_(std::move(path)) {}
  ~ExportSpace() override;
  ExportSpace(const ExportSpace&) = delete;
  ExportSpace& operator=(const ExportSpace&) = delete;

  bool take(std::uint64_t bytes) override;
  void give(std::uint64_t bytes) override;
  Result<void> place(const std::function<Result<void>()>& rename) override;

  // Whether a write was refused for want of room; the text that says so.
  bool refused() const { return refused_; }
  std::string refusal() const;

 private:
  friend class ExportDisk;
  std::shared_ptr<ExportDisk> disk_;
  std::string path_;
  std::uint64_t granted_ = 0;  // counted against the budget
  std::uint64_t used_ = 0;     // of granted_, what the export's files hold
  bool refused_ = false;
};

class ExportDisk : public std::enable_shared_from_this<ExportDisk> {
 public:
  static constexpr std::chrono::milliseconds default_wait{30'000};

  // folder: where the exports are saved; limit_bytes: the budget, above 0; wait: how long a write may wait for
  // room that others hold.
  ExportDisk(std::string folder, std::uint64_t limit_bytes, std::chrono::milliseconds wait = default_wait)
      : folder_(std::move(folder)), limit_(limit_bytes), wait_(wait) {}

  std::uint64_t limit() const { return limit_; }
  // The room of one export saved at `path`, in the folder.
  std::shared_ptr<ExportSpace> space(std::string path) { return std::make_shared<ExportSpace>(shared_from_this(), std::move(path)); }

 private:
  friend class ExportSpace;
  using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  struct Held {
    std::uint64_t bytes = 0;
    int holders = 0;
  };

  // Adds `bytes` to the space's grant when they fit, deleting the oldest finished exports that no one holds
  // until they do, waiting for room that others hold; false when they cannot.
  bool grant(ExportSpace& space, std::uint64_t bytes);
  // What the folder's files take on disk, as counted; with `oldest`, the finished exports that may go, oldest
  // first (their names and bytes); with `kept`, what its files that are no exports take. Under the lock.
  std::uint64_t counted(std::vector<std::pair<std::string, std::uint64_t>>* oldest, std::uint64_t* kept) const;

  const std::string folder_;
  const std::uint64_t limit_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable room_;  // told when a space lets room go
  std::uint64_t writing_ = 0;        // the spaces' grants together
  std::map<FileId, Held> held_;      // the placed files that are held, by the file itself
  std::map<const ExportSpace*, FileId> holds_;  // which file each space holds
};

}  // namespace selatan::konsumen
