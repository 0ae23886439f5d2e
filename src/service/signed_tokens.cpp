// Reading the key set file, watching it, and checking signed tokens against the keys in force.
#include "service/signed_tokens.hpp"

#include <chrono>

#include "platform/log/lines.hpp"

namespace selatan::service {
namespace {

// Turns a token into its holder, using the key set now in force and that set's own cache. Opening
// reads the file once and fails on a fault; later readings build a complete new set and swap one
// shared pointer under the mutex. A check copies that pointer, so a swap midway leaves it on the
// set it began with, and a new set starts with an empty cache.
Result<jwt::KeySet> read_keys_file(const std::string& path) {
  Result<std::string> text = file_text(path);
  if (!text) return fail(keys_file_fault(path, "cannot be read: " + text.error()));
  Result<jwt::KeySet> keys = jwt::KeySet::parse(*text);
  if (!keys) return fail(keys_file_fault(path, "is no usable key set: " + keys.error()));
  return keys;
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string keys_file_fault(std::string_view path, std::string_view why) {
  return "selatan: JWT_KEYS_FILE " + std::string(path) + " " + std::string(why);
}

// Pieces must match exactly; unknown or empty ones, as between two spaces, grant nothing.
std::uint8_t scopes_of(std::string_view scope) {
  std::uint8_t scopes = 0;
  while (!scope.empty()) {
    const std::size_t end = scope.find(' ');
    const std::string_view one = scope.substr(0, end);
    if (one == "selatan:read") scopes |= web::read_scope;
    if (one == "selatan:write") scopes |= web::write_scope;
    // In "selatan:read selatan:write" end is 12, so 13 characters go; the last piece has no space
    // and empties the view, which ends the loop.
    scope.remove_prefix(end == std::string_view::npos ? scope.size() : end + 1);
  }
  return scopes;
}

SignedTokens::SignedTokens(std::string path, jwt::Expectations expect, Write write)
    : path_(std::move(path)), expect_(std::move(expect)), write_(std::move(write)) {}

Result<std::unique_ptr<SignedTokens>> SignedTokens::open(std::string path, jwt::Expectations expect, Write write) {
  if (!write) write = [](std::string_view line) { log::err(std::string(line) + "\n"); };
  std::unique_ptr<SignedTokens> tokens(new SignedTokens(std::move(path), std::move(expect), std::move(write)));
  tokens->watch_.emplace(tokens->path_);
  Result<jwt::KeySet> keys = read_keys_file(tokens->path_);
  if (!keys) return keys.failure();
  auto first = std::make_shared<InForce>();
  first->keys = std::move(keys).value();
  tokens->current_ = std::move(first);
  // Started only once current_ is set, as that first assignment takes no lock. The raw pointer
  // stays good when the unique_ptr is moved.
  tokens->watch_->start([raw = tokens.get()] {
    Result<jwt::KeySet> read = read_keys_file(raw->path_);
    if (!read) return raw->write_(read.error());
    auto fresh = std::make_shared<InForce>();
    fresh->keys = std::move(read).value();
    std::lock_guard guard(raw->mutex_);
    raw->current_ = std::move(fresh);
  });
  return tokens;
}

std::shared_ptr<const SignedTokens::InForce> SignedTokens::current() const {
  std::lock_guard guard(mutex_);
  return current_;
}

std::optional<web::Holder> SignedTokens::check(std::string_view token, const web::TokenHash& hash) const {
  if (token.size() > jwt::max_token_size) return std::nullopt;
  const std::shared_ptr<const InForce> in_force = current();
  const double now = seconds_now();
  // A hit skips verification, so the hash must be this token's own.
  if (auto holder = in_force->verified.find(hash, now)) return holder;
  Result<jwt::Claims> claims = jwt::verify(token, in_force->keys, expect_, now);
  if (!claims) return std::nullopt;
  web::Holder holder{.name = claims->subject, .scopes = scopes_of(claims->scope)};
  // The leeway is added to the expiry: 1000 with a leeway of 60 is kept until 1060.
  in_force->verified.put(hash, holder, claims->expires + static_cast<double>(expect_.leeway.count()));
  return holder;
}

}  // namespace selatan::service
