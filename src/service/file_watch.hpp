// A file watched for changes: its device, inode, size and times looked at twice a second on a thread of its own,
// and a call made whenever they differ from those seen last (the first seen when the watch was made, before the
// owner's first reading, so that a change made while it read is read again). Also the reading of a whole file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/result/result.hpp"

namespace selatan::service {

// The whole text of the file, or why it cannot be read (the system's text: "No such file or directory").
Result<std::string> file_text(const std::string& path);

class FileWatch {
 public:
  // Notes the file's version now; nothing is watched until start.
  explicit FileWatch(std::string path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Calls `changed` on the watch's thread after every change, until the watch is destroyed.
  void start(std::function<void()> changed);

  // What tells one version of the file from another: the stat of its path, or the error of the stat.
  struct Identity {
    int error = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };

 private:
  const std::string path_;
  const Identity first_;
  std::jthread watcher_;
};

}  // namespace selatan::service
