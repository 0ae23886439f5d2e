// Reading the credentials file and watching it for changes.
#include "service/access_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>

#include "platform/log/lines.hpp"

namespace selatan::service {
namespace {

// How often the file is looked at.
constexpr std::chrono::milliseconds watch_period{500};

// What tells one version of the file from another: the stat of its path, or the error of the stat.
struct Identity {
  int error = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {.error = errno};
  return {.dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          .ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// The whole text of the file, or why it cannot be read.
Result<std::string> file_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

}  // namespace

std::string tokens_file_fault(std::string_view path, std::string_view why) {
  return "selatan: API_TOKENS_FILE " + std::string(path) + " " + std::string(why);
}

Result<web::Credentials> read_tokens_file(const std::string& path, const std::string& token) {
  web::Credentials credentials;
  if (!path.empty()) {
    Result<std::string> text = file_text(path);
    if (!text) return fail(tokens_file_fault(path, "cannot be read: " + text.error()));
    Result<web::Credentials> parsed = web::Credentials::parse(*text);
    if (!parsed) return fail(tokens_file_fault(path, parsed.error()));
    credentials = std::move(parsed).value();
  }
  if (!token.empty())
    credentials.add({.name = "token", .scopes = web::read_scope | web::write_scope, .hash = web::token_hash(token)});
  return credentials;
}

AccessCredentials::AccessCredentials(std::string path, std::string token, Write write)
    : path_(std::move(path)), token_(std::move(token)), write_(std::move(write)) {}

Result<std::unique_ptr<AccessCredentials>> AccessCredentials::open(std::string path, std::string token,
                                                                  Write write) {
  if (!write) write = [](std::string_view line) { log::err(std::string(line) + "\n"); };
  std::unique_ptr<AccessCredentials> access(new AccessCredentials(std::move(path), std::move(token), std::move(write)));
  // The version the first reading saw is looked at before it, so that a change while reading is read again.
  const Identity first = identity_of(access->path_);
  Result<web::Credentials> credentials = read_tokens_file(access->path_, access->token_);
  if (!credentials) return credentials.failure();
  access->current_ = std::make_shared<const web::Credentials>(std::move(credentials).value());
  if (!access->path_.empty())
    access->watcher_ = std::jthread([raw = access.get(), first](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any wake;
      Identity seen = first;
      while (true) {
        std::unique_lock lock(m);
        (void)wake.wait_for(lock, stop, watch_period, [] { return false; });
        if (stop.stop_requested()) return;
        const Identity now = identity_of(raw->path_);
        if (now == seen) continue;
        seen = now;
        Result<web::Credentials> read = read_tokens_file(raw->path_, raw->token_);
        if (!read) {
          raw->write_(read.error());
          continue;
        }
        auto fresh = std::make_shared<const web::Credentials>(std::move(read).value());
        std::lock_guard guard(raw->mutex_);
        raw->current_ = std::move(fresh);
      }
    });
  return access;
}

AccessCredentials::~AccessCredentials() = default;

std::shared_ptr<const web::Credentials> AccessCredentials::current() const {
  std::lock_guard guard(mutex_);
  return current_;
}

}  // namespace selatan::service
