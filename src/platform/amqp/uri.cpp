// Reading an AMQP URI: scheme, user information, host, port and the virtual host from the path.
#include "platform/amqp/uri.hpp"

#include <charconv>

#include "platform/text/ascii_case.hpp"
#include "platform/text/hex.hpp"

namespace selatan::amqp {
namespace {

constexpr std::string_view kInvalid = "invalid AMQP URI: ";

using text::ascii_iequals;
using text::hex_value;

// Decodes %XX escapes; a bad escape or a decoded NUL is an error naming the part.
std::optional<std::string> percent_decode(std::string_view text, std::string_view part, std::string& error) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        error = std::string(kInvalid) + "bad percent escape in the " + std::string(part) + " (a % must be followed by two hexadecimal digits)";
        return std::nullopt;
      }
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') {
      error = std::string(kInvalid) + "the " + std::string(part) + " contains a NUL character";
      return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

std::optional<Uri> parse(std::string_view text, std::string& error) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) {
      error = std::string(kInvalid) + "it contains a blank or a control character";
      return std::nullopt;
    }
  }

  Uri uri;
  std::size_t scheme_end = text.find("://");
  std::string_view scheme = scheme_end == std::string_view::npos ? std::string_view() : text.substr(0, scheme_end);
  if (ascii_iequals(scheme, "amqp")) {
    uri.scheme = "amqp";
    uri.port = 5672;
    uri.tls = false;
  } else if (ascii_iequals(scheme, "amqps")) {
    uri.scheme = "amqps";
    uri.port = 5671;
    uri.tls = true;
  } else {
    error = std::string(kInvalid) + "it must begin with amqp:// or amqps://";
    return std::nullopt;
  }

  std::string_view rest = text.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));  // the query and the fragment play no part
  std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);

  // User information: everything before the last "@"; the first ":" in it ends the user name.
  std::string_view host_port = authority;
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    uri.user = "guest";
    uri.password = "guest";
  } else {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon), "user name", error);
    if (!user) return std::nullopt;
    uri.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(colon + 1), "password", error);
      if (!password) return std::nullopt;
      uri.password = std::move(*password);
    }
  }

  // Host, then an optional port.
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!host_port.empty() && host_port.front() == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) {
      error = std::string(kInvalid) + "an IPv6 address lacks its closing bracket";
      return std::nullopt;
    }
    host = host_port.substr(1, close - 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      error = std::string(kInvalid) + "the text in brackets is not an IPv6 address";
      return std::nullopt;
    }
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = std::string(kInvalid) + "only a port may follow an IPv6 address";
        return std::nullopt;
      }
      port = after.substr(1);
      has_port = true;
    }
    uri.host = std::string(host);
  } else {
    std::size_t colon = host_port.find(':');
    host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = host_port.substr(colon + 1);
      has_port = true;
      if (port.find(':') != std::string_view::npos) {
        error = std::string(kInvalid) + "an IPv6 address must be written in brackets";
        return std::nullopt;
      }
    }
    auto decoded = percent_decode(host, "host", error);
    if (!decoded) return std::nullopt;
    if (decoded->find(':') != std::string::npos) {  // "%3A": a colon in a host is an IPv6 address's
      error = std::string(kInvalid) + "an IPv6 address must be written in brackets";
      return std::nullopt;
    }
    uri.host = decoded->empty() ? std::string("localhost") : std::move(*decoded);
  }
  if (has_port && !port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || port.front() == '+' || value < 1 || value > 65535) {
      error = std::string(kInvalid) + "the port must be a number from 1 to 65535";
      return std::nullopt;
    }
    uri.port = value;
  }

  // The virtual host: the path without its leading "/".
  if (path.size() <= 1) {
    uri.vhost = "/";
  } else {
    auto vhost = percent_decode(path.substr(1), "virtual host", error);
    if (!vhost) return std::nullopt;
    if (vhost->size() > 255) {
      error = std::string(kInvalid) + "the virtual host is longer than 255 bytes";
      return std::nullopt;
    }
    uri.vhost = std::move(*vhost);
  }
  return uri;
}

}  // namespace

Result<Uri> parse_uri(std::string_view text) {
  std::string message;
  auto uri = parse(text, message);
  if (!uri) return fail(std::move(message));
  return std::move(*uri);
}

std::string endpoint(const Uri& uri) {
  std::string host = uri.host.find(':') != std::string::npos ? "[" + uri.host + "]" : uri.host;
  return host + ":" + std::to_string(uri.port);
}

}  // namespace selatan::amqp
