// Whether the broker can be reached: a connection of its own opened (TCP, TLS for amqps, the AMQP handshake with
// the login) and closed again at once, publishing nothing.
#pragma once

#include "platform/amqp/publish.hpp"
#include "platform/amqp/uri.hpp"
#include "platform/result/result.hpp"

namespace selatan::amqp {

// Succeeds once the broker has opened the virtual host for the login; fails with the step's short text (never
// the password) otherwise, within limits.connect and limits.handshake.
Result<void> reach(const Uri& uri, const Limits& limits);

}  // namespace selatan::amqp
