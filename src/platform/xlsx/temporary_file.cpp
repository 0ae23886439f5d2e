// A file of a fresh name beside a given path, removed again unless kept.
#include "platform/xlsx/temporary_file.hpp"

#include "platform/xlsx/file_failure.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace selatan::xlsx {

namespace {

// For "out/a.xlsx" this is "out", for "/a.xlsx" the root and for "a.xlsx" the current folder.
// Staying in the path's own folder lets a later rename replace the file in one step.
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Sixteen hex digits and the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(generator()));
  return buf;
}

}  // namespace

Result<void> TemporaryFile::create(const std::string& path, const char* extension) {
  // The system call would read the name only up to the null byte and so act on another path.
  if (path.find('\0') != std::string::npos) return fail(file_failure("open", path, EINVAL));
  std::string folder = folder_of(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "/.xlsx-" + random_suffix() + extension;
    // O_EXCL refuses a name already taken, so no existing file is opened; only that failure is
    // worth another name.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      name_ = std::move(name);
      return {};
    }
    if (errno != EEXIST) return fail(file_failure("open", path, errno));
  }
  return fail(file_failure("open", path, EEXIST));
}

int TemporaryFile::close() {
  int fd = fd_;
  // Forgotten even if closing fails, so the destructor cannot close a number since given to
  // another file.
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

void TemporaryFile::unlink() {
  if (!name_.empty() && ::unlink(name_.c_str()) == 0) name_.clear();
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty()) ::unlink(name_.c_str());
}

}  // namespace selatan::xlsx
