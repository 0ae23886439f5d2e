// Watching a file for changes, and reading one whole.
#include "service/file_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace selatan::service {
namespace {

// How often the file is looked at.
constexpr std::chrono::milliseconds watch_period{500};

FileWatch::Identity identity_of(const std::string& path) {
  struct stat st {};
  // A missing file is a version too: it equals itself while it stays missing, and its removal and
  // its return each count as a change.
  if (::stat(path.c_str(), &st) != 0) return {.error = errno};
  return {.dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          .ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

}  // namespace

Result<std::string> file_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

FileWatch::FileWatch(std::string path) : path_(std::move(path)), first_(identity_of(path_)) {}

FileWatch::~FileWatch() = default;

void FileWatch::start(std::function<void()> changed) {
  // The thread reads path_ and first_; watcher_ is declared after them, so its destructor stops
  // and joins the thread while they still exist.
  watcher_ = std::jthread([this, changed = std::move(changed)](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    // Starting from first_, not from a new stat, makes a change between construction and start
    // count.
    Identity seen = first_;
    while (true) {
      std::unique_lock lock(m);
      (void)wake.wait_for(lock, stop, watch_period, [] { return false; });
      if (stop.stop_requested()) return;
      const Identity now = identity_of(path_);
      if (now == seen) continue;
      // Noted before the call, so a change made while `changed` runs is seen next round; several
      // within one period give one call.
      seen = now;
      changed();
    }
  });
}

}  // namespace selatan::service
