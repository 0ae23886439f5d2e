// Parsing of the listen address.
#include "platform/web/address.hpp"

namespace selatan::web {

Result<ListenAddress> parse_listen_address(std::string_view text) {
  ListenAddress a;
  auto bad = [&](std::string_view why) {
    return fail("bad listen address \"" + std::string(text) + "\": " + std::string(why));
  };
  // The last colon parts host from port, as an IPv6 host has colons of its own. "[::1]" without a
  // port is split inside the brackets, leaving "[:" as the host, which the bracket test refuses.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("expected host:port");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad("expected [ipv6]:port");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address goes in brackets, as [::1]:8080");
  }
  // Five digits at most keep value below 100000, so the sum below cannot overflow before the range
  // test. Leading zeros count towards the five.
  if (port.empty() || port.size() > 5) return bad("the port is not a number from 0 to 65535");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("the port is not a number from 0 to 65535");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad("the port is not a number from 0 to 65535");
  a.host = host.empty() ? "0.0.0.0" : std::string(host);
  a.port = static_cast<uint16_t>(value);
  return a;
}

}  // namespace selatan::web
