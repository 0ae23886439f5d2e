// Reading the credentials file and watching it for changes.
#include "service/access_credentials.hpp"

#include "platform/log/lines.hpp"

namespace selatan::service {

std::string tokens_file_fault(std::string_view path, std::string_view why) {
  return "selatan: API_TOKENS_FILE " + std::string(path) + " " + std::string(why);
}

// With neither a path nor a token the result is an empty set, not a failure.
Result<web::Credentials> read_tokens_file(const std::string& path, const std::string& token) {
  web::Credentials credentials;
  if (!path.empty()) {
    Result<std::string> text = file_text(path);
    if (!text) return fail(tokens_file_fault(path, "cannot be read: " + text.error()));
    Result<web::Credentials> parsed = web::Credentials::parse(*text);
    if (!parsed) return fail(tokens_file_fault(path, parsed.error()));
    credentials = std::move(parsed).value();
  }
  // Added after parsing, since the assignment above replaces the whole set.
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
  // Built before the first reading but started only once current_ is set, so the callback cannot
  // run before a set is in force.
  if (!access->path_.empty()) access->watch_.emplace(access->path_);
  Result<web::Credentials> credentials = read_tokens_file(access->path_, access->token_);
  if (!credentials) return credentials.failure();
  // Needs no lock: the watch has not started and no caller has the object yet.
  access->current_ = std::make_shared<const web::Credentials>(std::move(credentials).value());
  if (access->watch_)
    access->watch_->start([raw = access.get()] {
      Result<web::Credentials> read = read_tokens_file(raw->path_, raw->token_);
      // Returns before current_ is touched, so a bad file leaves the previous set in force.
      if (!read) return raw->write_(read.error());
      auto fresh = std::make_shared<const web::Credentials>(std::move(read).value());
      // Reading and parsing are done by now; the lock covers just the pointer swap, so current()
      // does not wait on the file.
      std::lock_guard guard(raw->mutex_);
      raw->current_ = std::move(fresh);
    });
  return access;
}

AccessCredentials::~AccessCredentials() = default;

// Hands out a shared reference copied under the lock. A caller that keeps it goes on seeing the
// same set after a reload, and that set is freed when its last holder lets go.
std::shared_ptr<const web::Credentials> AccessCredentials::current() const {
  std::lock_guard guard(mutex_);
  return current_;
}

}  // namespace selatan::service
