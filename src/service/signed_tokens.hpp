// The signed tokens the API accepts when JWT_KEYS_FILE is set: the key set of that file, read at start-up and read
// again whenever it changes (by a FileWatch, as the credentials file), a new set replacing the old whole; a file
// that cannot be read or is no usable key set stops the start-up, and found on a later reading keeps the keys in
// force and writes the fault's line. A token's holder is its "sub"; its "scope" (scopes separated by spaces)
// grants read for "selatan:read" and write for "selatan:write". Verified tokens are cached by their hash until
// their "exp" (the cache goes with the key set it was verified by).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/jwt/key_set.hpp"
#include "platform/jwt/token.hpp"
#include "platform/result/result.hpp"
#include "platform/web/bearer_token.hpp"
#include "service/file_watch.hpp"
#include "service/token_cache.hpp"

namespace selatan::service {

// "selatan: JWT_KEYS_FILE /path cannot be read: why" or "selatan: JWT_KEYS_FILE /path is no usable key set: why".
std::string keys_file_fault(std::string_view path, std::string_view why);

// The scopes a token's "scope" claim grants.
std::uint8_t scopes_of(std::string_view scope);

class SignedTokens {
 public:
  using Write = std::function<void(std::string_view line)>;

  // Reads the key set of `path` and watches it; fails with the fault's text. `write` takes the lines of the faults
  // found later (stderr by default).
  static Result<std::unique_ptr<SignedTokens>> open(std::string path, jwt::Expectations expect, Write write = nullptr);

  // The holder of a good token, or none. Called on any thread.
  std::optional<web::Holder> check(std::string_view token, const web::TokenHash& hash) const;

 private:
  struct InForce {
    jwt::KeySet keys;
    mutable TokenCache verified;
  };
  SignedTokens(std::string path, jwt::Expectations expect, Write write);
  std::shared_ptr<const InForce> current() const;

  const std::string path_;
  const jwt::Expectations expect_;
  const Write write_;
  mutable std::mutex mutex_;
  std::shared_ptr<const InForce> current_;
  std::optional<FileWatch> watch_;  // last, so that it stops before the rest goes
};

}  // namespace selatan::service
