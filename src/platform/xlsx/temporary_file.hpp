// A file of a fresh name in the folder of a given path, for what is written beside that path before it is
// whole: removed again when dropped, unless kept.
#pragma once

#include <string>

#include "platform/result/result.hpp"

namespace selatan::xlsx {

class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();  // closes the file and removes its name, unless kept
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates "<folder of path>/.xlsx-<16 hex digits><extension>" open for reading and writing. Error:
  // "open <path>: <reason>", naming the path the caller gave (a path with a zero byte: "invalid argument").
  Result<void> create(const std::string& path, const char* extension);

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Closes the file; 0, or the system's error number. The name stays until dropped or kept.
  int close();

  // Removes the name now; the open file stays readable and writable until dropped.
  void unlink();

  // Leaves the name in place when dropped (the file was renamed away).
  void keep() { name_.clear(); }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace selatan::xlsx
