// A file written under a temporary name beside its final path and renamed over it once complete, so readers
// see either the earlier file or the whole new one, never a part.
#pragma once

#include <string>

#include "platform/result/result.hpp"

namespace selatan::xlsx {

// The system's text for an error number, starting in lower case ("no such file or directory").
std::string system_reason(int errnum);

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();  // removes the temporary file unless committed
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Creates the temporary file in the folder of path. Error: "open <path>: <reason>".
  Result<void> open(const std::string& path);
  int fd() const { return fd_; }

  // Flushes the file to disk, closes it and renames it to the path. Errors: "sync <path>: <reason>",
  // "close <path>: <reason>", "open <path>: <reason>" (the path cannot take the file, e.g. it is a folder).
  Result<void> commit();

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace selatan::xlsx
