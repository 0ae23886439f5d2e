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

// How the text of a publication whose outcome is unknown begins.
inline constexpr std::string_view kOutcomeUnknown = "the publication's outcome is unknown: ";

// The time limits of a publication: the TCP connection (with TLS for amqps) and the AMQP handshake
// up to connection.open-ok, which starts once the TCP connection stands; and the broker's answer to the
// channel.close sent after the message, counted from when that close goes out (one and a half heartbeats of
// 10 s, as long as any other answer after the handshake may take).
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  std::chrono::milliseconds taken{std::chrono::seconds(15)};
};

// Publishes one message on the queue. The body is built by `body`, called once the queue is declared
// (and only then). The message carries the content type "text/plain" and nothing else, so the broker
// holds it as a transient message. The broker handles a channel's frames in order, so its channel.close-ok
// after the message tells that it took the message: the publication succeeds only then. It fails with a short
// error text, which never contains the password: a plain failure when the broker cannot have the message
// (refused, or lost, before the message's last frame went out, or connection.blocked before the message), and a
// failure with outcome_unknown set, its text starting "the publication's outcome is unknown: ", once the message
// went out but no close-ok came within limits.taken (the broker silent, the connection lost or closed, or the
// broker blocking the connection, which it does to a publisher under a memory or disk alarm: then the
// publication stops at once).
Result<void> publish(const Uri& uri, std::string_view queue, const std::function<std::string()>& body,
                     const Limits& limits = {});

}  // namespace selatan::amqp
