// The export folder's disk budget: counting the folder, making room, and each export's part of it.
#include "konsumen/export_disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

namespace selatan::konsumen {
namespace {

// Room is granted to an export in steps of this much, or a sixteenth of the limit when that is less.
constexpr std::uint64_t grant_step = 1 << 20;

std::uint64_t step_for(std::uint64_t limit) { return std::max<std::uint64_t>(4096, std::min(grant_step, limit / 16)); }

// What a file takes on disk: its allocated blocks, or its length where that is more.
std::uint64_t disk_bytes(const struct stat& st) {
  return std::max(static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks) * 512);
}

// The temporary files of a workbook being written (xlsx::TemporaryFile): counted by their exports' grants.
bool is_temporary(std::string_view name) {
  return name.starts_with(".xlsx-") && (name.ends_with(".tmp") || name.ends_with(".rows"));
}

}  // namespace

std::uint64_t ExportDisk::counted(std::vector<std::pair<std::string, std::uint64_t>>* oldest,
                                  std::uint64_t* kept) const {
  std::uint64_t total = 0;
  std::set<FileId> seen;
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::uint64_t>> finished;  // mtime, name, bytes
  if (DIR* dir = ::opendir(folder_.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || is_temporary(name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::uint64_t bytes = disk_bytes(st);
      const FileId id{st.st_dev, st.st_ino};
      total += bytes;
      seen.insert(id);
      if (!name.ends_with(".xlsx")) {
        if (kept) *kept += bytes;
      } else if (oldest && !held_.contains(id)) {
        finished.emplace_back(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, std::string(name), bytes);
      }
    }
    ::closedir(dir);
  }
  // A held file that is no longer in the folder still takes its bytes until it is closed.
  for (const auto& [id, held] : held_)
    if (!seen.contains(id)) total += held.bytes;
  if (oldest) {
    std::sort(finished.begin(), finished.end());
    for (auto& [sec, nsec, name, bytes] : finished) oldest->emplace_back(std::move(name), bytes);
  }
  return total;
}

bool ExportDisk::grant(ExportSpace& space, std::uint64_t need) {
  const std::uint64_t want = std::max(need, step_for(limit_));
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::vector<std::pair<std::string, std::uint64_t>> oldest;
    std::uint64_t kept = 0;
    std::uint64_t used = counted(&oldest, &kept) + writing_;
    std::uint64_t granted = want;
    if (used + want > limit_) {
      granted = need;
      for (std::size_t next = 0; next < oldest.size() && used + need > limit_; ++next) {
        const std::string path = folder_ + "/" + oldest[next].first;
        if (::unlink(path.c_str()) == 0) used -= std::min(used, oldest[next].second);
      }
    }
    if (used + granted <= limit_) {
      writing_ += granted;
      space.granted_ += granted;
      return true;
    }
    // Beside the files that are no exports, this export alone does not fit: no wait makes room for it.
    if (kept + space.granted_ + need > limit_) return false;
    // Room that others hold: exports being written or sent. The folder is read again at least every second.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    room_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::seconds(1)));
  }
}

ExportSpace::~ExportSpace() {
  {
    std::lock_guard lock(disk_->mutex_);
    disk_->writing_ -= granted_;
    if (auto hold = disk_->holds_.find(this); hold != disk_->holds_.end()) {
      auto held = disk_->held_.find(hold->second);
      if (--held->second.holders == 0) disk_->held_.erase(held);
      disk_->holds_.erase(hold);
    }
  }
  disk_->room_.notify_all();
}

bool ExportSpace::take(std::uint64_t bytes) {
  if (used_ + bytes > granted_ && !disk_->grant(*this, used_ + bytes - granted_)) {
    refused_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

void ExportSpace::give(std::uint64_t bytes) {
  used_ -= std::min(bytes, used_);
  // What the export no longer needs beyond a step goes back to the others.
  if (granted_ - used_ > step_for(disk_->limit_)) {
    {
      std::lock_guard lock(disk_->mutex_);
      disk_->writing_ -= granted_ - used_;
      granted_ = used_;
    }
    disk_->room_.notify_all();
  }
}

Result<void> ExportSpace::place(const std::function<Result<void>()>& rename) {
  std::lock_guard lock(disk_->mutex_);
  if (Result<void> renamed = rename(); !renamed) return renamed;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    const ExportDisk::FileId id{st.st_dev, st.st_ino};
    ExportDisk::Held& held = disk_->held_[id];
    held.bytes = disk_bytes(st);
    ++held.holders;
    disk_->holds_[this] = id;
  }
  // The bytes are the file's now, counted in the folder.
  disk_->writing_ -= granted_;
  granted_ = used_ = 0;
  return {};
}

std::string ExportSpace::refusal() const {
  return path_ + ": the export does not fit within EXPORT_DISK_LIMIT (" + std::to_string(disk_->limit_ >> 20) +
         " MiB) beside the exports being written and sent";
}

}  // namespace selatan::konsumen
