// A file written beside its final path and renamed over it once complete.
#include "platform/xlsx/replacing_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace selatan::xlsx {

namespace {

std::string failure(const char* op, const std::string& path, int errnum) {
  return std::string(op) + " " + path + ": " + system_reason(errnum);
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(generator()));
  return buf;
}

}  // namespace

std::string system_reason(int errnum) {
  const char* text = strerrordesc_np(errnum);  // untranslated, whatever the locale
  if (!text) return "errno " + std::to_string(errnum);
  std::string reason = text;
  // "No such file or directory" -> "no such file or directory"; an acronym ("RFS specific error") stays.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

Result<void> ReplacingFile::open(const std::string& path) {
  path_ = path;
  if (path.find('\0') != std::string::npos) return fail(failure("open", path, EINVAL));
  std::string folder = folder_of(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "/.xlsx-" + random_suffix() + ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      temporary_ = std::move(name);
      return {};
    }
    if (errno != EEXIST) return fail(failure("open", path, errno));
  }
  return fail(failure("open", path, EEXIST));
}

Result<void> ReplacingFile::commit() {
  if (::fsync(fd_) != 0) return fail(failure("sync", path_, errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(failure("close", path_, errno));
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return fail(failure("open", path_, errno));
  temporary_.clear();
  return {};
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

}  // namespace selatan::xlsx
