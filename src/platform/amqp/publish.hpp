// One queue publication: a connection of its own to the broker, channel 1, the queue declared
// non-durable, non-exclusive and not auto-deleted, one message to the default exchange, then the channel
// and the connection closed again, in that order, on every way out.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/amqp/uri.hpp"

namespace selatan::amqp {

// The time limits of a publication: the TCP connection (with TLS for amqps) and the AMQP handshake
// up to connection.open-ok, which starts once the TCP connection stands.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
};

// Publishes one message on the queue. The body is built by `body`, called once the queue is declared
// (and only then). The message carries the content type "text/plain" and nothing else, so the broker
// holds it as a transient message. Succeeds once the message went out, else fails with a short error
// text, which never contains the password.
Result<void> publish(const Uri& uri, std::string_view queue, const std::function<std::string()>& body,
                     const Limits& limits = {});

}  // namespace selatan::amqp
