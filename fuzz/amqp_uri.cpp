// Fuzzes the reading of the broker's AMQP URI. For every text: nothing crashes; a refused URI gets an error that
// is one of the reader's own texts and never holds the URI's password, as written or decoded; an accepted URI
// has a known scheme, a port in range and the matching TLS mark, and written back as a URI (every part
// percent-encoded) it reads as the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/amqp/uri.hpp"
#include "platform/text/hex.hpp"

namespace {

namespace amqp = selatan::amqp;
using selatan::text::hex_value;
using selatan::text::upper_hex_digits;

[[noreturn]] void fail(const char* what, std::string_view text, std::string_view error = {}) {
  std::fprintf(stderr, "invariant broken: %s\n  uri: %.*s\n  error: %.*s\n", what, static_cast<int>(text.size()),
               text.data(), static_cast<int>(error.size()), error.data());
  std::abort();
}

const std::string_view reasons[] = {
    "it contains a blank or a control character",
    "it must begin with amqp:// or amqps://",
    "an IPv6 address lacks its closing bracket",
    "the text in brackets is not an IPv6 address",
    "only a port may follow an IPv6 address",
    "an IPv6 address must be written in brackets",
    "the port must be a number from 1 to 65535",
    "the virtual host is longer than 255 bytes",
    "bad percent escape in the user name (a % must be followed by two hexadecimal digits)",
    "bad percent escape in the password (a % must be followed by two hexadecimal digits)",
    "bad percent escape in the host (a % must be followed by two hexadecimal digits)",
    "bad percent escape in the virtual host (a % must be followed by two hexadecimal digits)",
    "the user name contains a NUL character",
    "the password contains a NUL character",
    "the host contains a NUL character",
    "the virtual host contains a NUL character",
};

bool is_known_error(std::string_view error) {
  constexpr std::string_view prefix = "invalid AMQP URI: ";
  if (error.substr(0, prefix.size()) != prefix) return false;
  error.remove_prefix(prefix.size());
  for (auto r : reasons)
    if (r == error) return true;
  return false;
}

// The password as written: after the first ":" of the user information, the text before the authority's last
// "@" (the authority ends at the first "/", "?" or "#" after "://").
std::string_view written_password(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = text.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = rest.substr(0, at);
  const auto colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
}

// The text with its well-formed %XX escapes decoded.
std::string decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the error quotes the secret: only a secret that is not already part of the reader's fixed texts can be
// told apart from them.
bool leaks(std::string_view error, std::string_view secret) {
  if (secret.empty()) return false;
  for (auto r : reasons)
    if (("invalid AMQP URI: " + std::string(r)).find(secret) != std::string::npos) return false;
  return error.find(secret) != std::string_view::npos;
}

std::string encoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += upper_hex_digits[c >> 4];
      out += upper_hex_digits[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto uri = amqp::parse_uri(text);
  if (!uri) {
    const std::string& error = uri.error();
    if (!is_known_error(error)) fail("a refusal with an unknown error text", text, error);
    const auto password = written_password(text);
    if (leaks(error, password) || leaks(error, decoded(password))) fail("the error holds the password", text, error);
    return 0;
  }
  if (!((uri->scheme == "amqp" && !uri->tls) || (uri->scheme == "amqps" && uri->tls))) fail("a bad scheme", text);
  if (uri->port < 1 || uri->port > 65535) fail("a port out of range", text);
  if (uri->vhost.empty() || uri->vhost.size() > 255 || uri->host.empty()) fail("an empty host or vhost", text);
  (void)amqp::endpoint(*uri);

  // Written back: an IPv6 address in brackets, every other part percent-encoded; "/" as the virtual host is the
  // empty path.
  const bool ipv6 = uri->host.find(':') != std::string::npos;
  std::string again = uri->scheme + "://" + encoded(uri->user) + ":" + encoded(uri->password) + "@" +
                      (ipv6 ? "[" + uri->host + "]" : encoded(uri->host)) + ":" + std::to_string(uri->port) +
                      (uri->vhost == "/" ? "" : "/" + encoded(uri->vhost));
  const auto reread = amqp::parse_uri(again);
  if (!reread) fail("the URI written back is refused", again, reread.error());
  if (reread->scheme != uri->scheme || reread->host != uri->host || reread->user != uri->user ||
      reread->password != uri->password || reread->vhost != uri->vhost || reread->port != uri->port ||
      reread->tls != uri->tls) {
    fail("the URI written back reads as other parts", again);
  }
  return 0;
}
