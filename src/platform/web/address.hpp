// The listen address of the server: "host:port", "[ipv6]:port" or ":port" (every IPv4 interface). The host is an
// IP address or a name that is resolved at start; the port is 0 to 65535, 0 asking the system for a free one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace selatan::web {

struct ListenAddress {
  std::string host;  // without brackets; "0.0.0.0" for ":port"
  uint16_t port = 0;
};

// The address, or a text such as: bad listen address "x": expected host:port
Result<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace selatan::web
