// The named credentials that may call the API: each a name, the scopes it holds (read: GET and HEAD; write:
// every other method) and the SHA-256 of its token, so that no token itself is ever kept. Read from the text of
// a credentials file, one a line: "NAME SCOPES SHA256", blanks between, "#" to the end of a line a comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace selatan::web {

enum Scope : std::uint8_t { read_scope = 1, write_scope = 2 };

using TokenHash = std::array<unsigned char, 32>;

struct Credential {
  std::string name;
  std::uint8_t scopes = 0;  // Scope bits
  TokenHash hash{};
};

// The SHA-256 of a token.
TokenHash token_hash(std::string_view token);

// The scope a request of this method needs: read for GET and HEAD, write for any other.
Scope scope_for(std::string_view method);

class Credentials {
 public:
  Credentials() = default;
  explicit Credentials(std::vector<Credential> list) : list_(std::move(list)) {}

  // Reads the text of a credentials file; fails with "line N: why" for the first line that cannot be used.
  // A name is 1 to 64 letters, digits, '-', '_' or '.'; the scopes are read, write or read,write; the hash is
  // 64 lower-case hexadecimal digits.
  static Result<Credentials> parse(std::string_view text);

  // The credential whose hash is the token's, or none. Compares the hash with every credential's in constant
  // time, so the time taken tells nothing of which one matched or how much of a hash did.
  const Credential* find(std::string_view token) const { return find(token_hash(token)); }
  const Credential* find(const TokenHash& hash) const;

  void add(Credential credential) { list_.push_back(std::move(credential)); }
  const std::vector<Credential>& list() const { return list_; }

 private:
  std::vector<Credential> list_;
};

}  // namespace selatan::web
