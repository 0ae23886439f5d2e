// Reading the credentials file's text, and finding a token's credential by its hash.
#include "platform/web/credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "platform/text/hex.hpp"

namespace selatan::web {
namespace {

// A carriage return counts as blank, so a line ending in CR LF gives the same fields as one ending
// in LF.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The blank-separated fields of a line whose comment is cut off.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks leave start at the line's end, and this test keeps them from adding an empty
    // field. The fields are views into the caller's text.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The credential of a line's three fields, or why they cannot make one.
Result<Credential> credential(const std::vector<std::string_view>& f) {
  if (f.size() != 3) return fail("a credential is NAME SCOPES SHA256, three fields, but the line has " +
                                 std::to_string(f.size()));
  Credential c;
  if (f[0].size() > 64) return fail("the name is longer than 64 characters");
  for (char ch : f[0])
    if (!is_name_char(ch)) return fail("the name may hold only letters, digits, '-', '_' and '.'");
  c.name = std::string(f[0]);
  // Exact spellings only: "write,read" is refused, and "write" alone does not bring the read
  // scope.
  if (f[1] == "read") c.scopes = read_scope;
  else if (f[1] == "write") c.scopes = write_scope;
  else if (f[1] == "read,write") c.scopes = read_scope | write_scope;
  else return fail("the scopes must be read, write or read,write");
  if (f[2].size() != 64) return fail("the SHA-256 must be 64 hexadecimal digits");
  for (std::size_t i = 0; i < 32; ++i) {
    const char hi = f[2][2 * i], lo = f[2][2 * i + 1];
    const int h = text::hex_value(hi), l = text::hex_value(lo);
    if (h < 0 || l < 0 || (hi >= 'A' && hi <= 'F') || (lo >= 'A' && lo <= 'F'))
      return fail("the SHA-256 must be 64 lower-case hexadecimal digits");
    // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163.
    c.hash[i] = static_cast<unsigned char>(h * 16 + l);
  }
  return c;
}

}  // namespace

TokenHash token_hash(std::string_view token) {
  TokenHash hash;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), hash.data());
  return hash;
}

// The comparison minds letter case, so "get", like any method other than GET and HEAD, needs the
// write scope.
Scope scope_for(std::string_view method) {
  return method == "GET" || method == "HEAD" ? read_scope : write_scope;
}

Result<Credentials> Credentials::parse(std::string_view text) {
  Credentials out;
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so an error names the line as an editor shows it.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed needs its own case: npos + 1 wraps to 0, which would remove
    // nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('#'));
    const auto f = fields(line);
    if (f.empty()) continue;
    Result<Credential> c = credential(f);
    // One bad line refuses the whole text; no partial list is returned.
    if (!c) return fail("line " + std::to_string(number) + ": " + c.error());
    out.list_.push_back(std::move(c).value());
  }
  return out;
}

const Credential* Credentials::find(const TokenHash& hash) const {
  const Credential* found = nullptr;
  // The loop runs on after a match and compares in constant time, so its duration does not tell
  // which credential matched. When two lines share a hash, the earlier one wins.
  for (const Credential& c : list_) {
    const bool same = CRYPTO_memcmp(c.hash.data(), hash.data(), hash.size()) == 0;
    if (same && !found) found = &c;
  }
  return found;
}

}  // namespace selatan::web
