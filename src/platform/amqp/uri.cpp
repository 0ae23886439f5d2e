// Reading an AMQP URI: scheme, user information, host, port and the virtual host from the path.
#include "platform/amqp/uri.hpp"

#include <charconv>
#include <optional>

#include "platform/text/ascii_case.hpp"
#include "platform/text/control.hpp"
#include "platform/text/hex.hpp"

namespace selatan::amqp {
namespace {

constexpr std::string_view kInvalid = "invalid AMQP URI: ";

using text::ascii_iequals;
using text::hex_value;

// Gives every parse error the same beginning. The reasons name the part at fault but do not quote
// it, which keeps passwords out of the texts.
Failure invalid(std::string_view reason) { return fail(std::string(kInvalid) + std::string(reason)); }

// Decodes %XX escapes; a bad escape or a decoded NUL is an error naming the part.
Result<std::string> percent_decode(std::string_view text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The bounds are checked for each digit, so a % at the very end, or with one character after
      // it, counts as a bad escape and is not read past the end.
      int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (high < 0 || low < 0)
        return invalid("bad percent escape in the " + std::string(part) +
                       " (a % must be followed by two hexadecimal digits)");
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      c = static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own step then moves past the last of them.
      i += 2;
    }
    // Tested after decoding, so that "%00" is caught too.
    if (c == '\0') return invalid("the " + std::string(part) + " contains a NUL character");
    out.push_back(c);
  }
  return out;
}

// Sets the scheme's default port, which read_port() later replaces if the URI names one, so this
// has to run first. The scheme is matched in any case but stored in lower case.
Result<void> read_scheme(std::string_view scheme, Uri& uri) {
  if (ascii_iequals(scheme, "amqp")) {
    uri.scheme = "amqp";
    uri.port = 5672;
    uri.tls = false;
  } else if (ascii_iequals(scheme, "amqps")) {
    uri.scheme = "amqps";
    uri.port = 5671;
    uri.tls = true;
  } else {
    return invalid("it must begin with amqp:// or amqps://");
  }
  return {};
}

// User information: everything before the last "@"; the first ":" in it ends the user name. Gives the rest of
// the authority, the host and port.
Result<std::string_view> read_user_information(std::string_view authority, Uri& uri) {
  // The last "@" is taken, so an unescaped one in the password still works: "me:a@b@host" gives
  // the password "a@b" and the host "host".
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    uri.user = "guest";
    uri.password = "guest";
    return authority;
  }
  std::string_view userinfo = authority.substr(0, at);
  // The split comes before decoding, so a colon in the user name can be written as %3A without
  // ending it.
  std::size_t colon = userinfo.find(':');
  // With no colon, find() gives npos and substr() takes the whole text as the user name. The
  // password is then left as it was in `uri`.
  auto user = percent_decode(userinfo.substr(0, colon), "user name");
  if (!user) return fail(user.error());
  uri.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = percent_decode(userinfo.substr(colon + 1), "password");
    if (!password) return fail(password.error());
    uri.password = std::move(*password);
  }
  return authority.substr(at + 1);
}

// An IPv6 address in brackets, then an optional ":port"; gives the port text, nothing when there is none.
Result<std::optional<std::string_view>> read_bracketed_host(std::string_view host_port, Uri& uri) {
  std::size_t close = host_port.find(']');
  if (close == std::string_view::npos) return invalid("an IPv6 address lacks its closing bracket");
  // For "[::1]:5673" the bracket is at 5, so the four characters after the opening one are
  // taken... here "::1", and ":5673" remains.
  std::string_view host = host_port.substr(1, close - 1);
  // Only the characters are checked, not the form of the address, so "[1:2]" passes here. A zone
  // such as "%eth0" is refused.
  if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
    return invalid("the text in brackets is not an IPv6 address");
  uri.host = std::string(host);
  std::string_view after = host_port.substr(close + 1);
  if (after.empty()) return std::optional<std::string_view>();
  if (after.front() != ':') return invalid("only a port may follow an IPv6 address");
  return std::optional(after.substr(1));
}

// A host name or IPv4 address (percent-decoded, localhost when empty), then an optional ":port".
Result<std::optional<std::string_view>> read_plain_host(std::string_view host_port, Uri& uri) {
  std::size_t colon = host_port.find(':');
  std::optional<std::string_view> port;
  if (colon != std::string_view::npos) {
    // "host:" gives an empty port text, which read_port() accepts as the default port.
    port = host_port.substr(colon + 1);
    // A second colon suggests an IPv6 address without brackets, where it would be unclear which
    // colon begins the port.
    if (port->find(':') != std::string_view::npos) return invalid("an IPv6 address must be written in brackets");
  }
  auto decoded = percent_decode(host_port.substr(0, colon), "host");
  if (!decoded) return fail(decoded.error());
  // The first check saw only the raw text, so an escaped colon has to be looked for again after
  // decoding.
  if (decoded->find(':') != std::string::npos)  // "%3A": a colon in a host is an IPv6 address's
    return invalid("an IPv6 address must be written in brackets");
  uri.host = decoded->empty() ? std::string("localhost") : std::move(*decoded);
  return port;
}

Result<void> read_port(std::string_view port, Uri& uri) {
  // Leaves the default that read_scheme() set.
  if (port.empty()) return {};
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so `end` must be at the end of
  // the text: "5672x" is refused. A number too large for an int shows up in `ec`.
  if (ec != std::errc() || end != port.data() + port.size() || port.front() == '+' || value < 1 || value > 65535)
    return invalid("the port must be a number from 1 to 65535");
  uri.port = value;
  return {};
}

// The virtual host: the path without its leading "/".
Result<void> read_virtual_host(std::string_view path, Uri& uri) {
  if (path.size() <= 1) {
    uri.vhost = "/";
    return {};
  }
  // Only the first slash is removed; "/a/b" names the virtual host "a/b".
  auto vhost = percent_decode(path.substr(1), "virtual host");
  if (!vhost) return fail(vhost.error());
  // Measured after decoding, since these are the bytes sent as an AMQP short string, whose length
  // field is one byte.
  if (vhost->size() > 255) return invalid("the virtual host is longer than 255 bytes");
  uri.vhost = std::move(*vhost);
  return {};
}

}  // namespace

// Cuts the text at its delimiters first and decodes each part afterwards, so escaped delimiters
// stay ordinary characters. The first error ends the parse, and no partly filled Uri is returned.
Result<Uri> parse_uri(std::string_view text) {
  for (unsigned char c : text)
    if (text::is_control_or_blank(c)) return invalid("it contains a blank or a control character");

  Uri uri;
  std::size_t scheme_end = text.find("://");
  // Without "://" the scheme is empty, which read_scheme() refuses. That return is what keeps
  // scheme_end + 3 below from being computed with npos.
  std::string_view scheme = scheme_end == std::string_view::npos ? std::string_view() : text.substr(0, scheme_end);
  if (auto read = read_scheme(scheme, uri); !read) return fail(read.error());

  std::string_view rest = text.substr(scheme_end + 3);
  // Done before the user information is read, so a "?", "#" or "/" in a password must be escaped,
  // or the authority ends there.
  rest = rest.substr(0, rest.find_first_of("?#"));  // the query and the fragment play no part
  std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);

  auto host_port = read_user_information(authority, uri);
  if (!host_port) return fail(host_port.error());
  bool bracketed = !host_port->empty() && host_port->front() == '[';
  auto port = bracketed ? read_bracketed_host(*host_port, uri) : read_plain_host(*host_port, uri);
  if (!port) return fail(port.error());
  // An absent port keeps the scheme's default.
  if (*port)
    if (auto read = read_port(**port, uri); !read) return fail(read.error());
  if (auto read = read_virtual_host(path, uri); !read) return fail(read.error());
  return uri;
}


std::string endpoint(const Uri& uri) {
  // Puts back the brackets that parsing removed, so the port stays distinguishable: "::1" with
  // 5672 gives "[::1]:5672".
  std::string host = uri.host.find(':') != std::string::npos ? "[" + uri.host + "]" : uri.host;
  return host + ":" + std::to_string(uri.port);
}

}  // namespace selatan::amqp
