// The credentials the API accepts: API_TOKEN's, as the credential "token" with both scopes, and those of the
// file API_TOKENS_FILE, read at start-up and read again whenever the file changes (its device, inode, size or
// times, looked at twice a second by a FileWatch), so that added lines let their holders in and removed
// lines shut theirs out within a second, without a restart. A new set replaces the old at once: a request sees
// one or the other, whole. A file that cannot be read or has a bad line stops the start-up; found on a later
// reading, the credentials in force stay and the fault's line is written, once per change of the file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"
#include "platform/web/credentials.hpp"
#include "service/file_watch.hpp"

namespace selatan::service {

// The text of a file that cannot be used: "selatan: API_TOKENS_FILE /path line 3: why" or
// "selatan: API_TOKENS_FILE /path cannot be read: why".
std::string tokens_file_fault(std::string_view path, std::string_view why);

// The credentials of the file's text with the token's credential added (when there is a token), or the fault.
Result<web::Credentials> read_tokens_file(const std::string& path, const std::string& token);

class AccessCredentials {
 public:
  using Write = std::function<void(std::string_view line)>;

  // Reads the file (none when `path` is empty) and watches it; fails with the fault's text. `write` takes the
  // lines of the faults found later (stderr by default).
  static Result<std::unique_ptr<AccessCredentials>> open(std::string path, std::string token, Write write = nullptr);
  ~AccessCredentials();
  AccessCredentials(const AccessCredentials&) = delete;
  AccessCredentials& operator=(const AccessCredentials&) = delete;

  // The set in force. Called on any thread.
  std::shared_ptr<const web::Credentials> current() const;

 private:
  AccessCredentials(std::string path, std::string token, Write write);

  const std::string path_, token_;
  const Write write_;
  mutable std::mutex mutex_;
  std::shared_ptr<const web::Credentials> current_;
  std::optional<FileWatch> watch_;  // last, so that it stops before the rest goes
};

}  // namespace selatan::service
