// The AMQP URI that names the broker: amqp[s]://user:password@host:port/vhost, read into its parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace selatan::amqp {

struct Uri {
  std::string scheme;    // "amqp" or "amqps", in lower case
  std::string host;      // without the brackets of an IPv6 address
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  std::string vhost;     // percent-decoded; "/" for an empty path or a lone "/"
  int port = 5672;       // 5672 for amqp and 5671 for amqps unless the URI names one
  bool tls = false;      // true for amqps
};

// Reads an AMQP URI. A URI without user information logs in as guest/guest and one without a host
// reaches localhost, as usual for AMQP URIs; a query or fragment is ignored. A malformed URI fails with a
// text that says what is wrong; it never quotes the URI, so never the password.
Result<Uri> parse_uri(std::string_view text);

// "host:port", with an IPv6 address in brackets: how messages name the broker.
std::string endpoint(const Uri& uri);

}  // namespace selatan::amqp
