// One AMQP 0-9-1 connection over rabbitmq-c, as a publication uses it: the transport and handshake, channel
// 1, queue.declare, basic.publish, and the closes. It keeps track of what is open, so that nothing the
// broker already closed is closed again, and its destructor releases the channel, then the connection.
#pragma once

#include <amqp.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/amqp/deadline.hpp"
#include "platform/amqp/publish.hpp"
#include "platform/amqp/uri.hpp"

namespace selatan::amqp::detail {

// The outcome of one step: success, or its error text.
using Outcome = Result<void>;

class Connection {
public:
  static constexpr amqp_channel_t kChannel = 1;

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TCP (and TLS for amqps) within limits.connect, then the handshake up to connection.open-ok within
  // limits.handshake. On failure the partly opened connection is dropped without a close.
  Outcome open(const Uri& uri, const Limits& limits);
  Outcome open_channel();
  // Declares the queue and gives the name that queue.declare-ok returned.
  Outcome declare_queue(std::string_view queue, std::string& declared_name);
  // basic.publish to the default exchange with the content type "text/plain", after a look (without
  // waiting) for a close or a connection.blocked the broker may have sent meanwhile (after connection.blocked
  // nothing more is sent: a blocked connection is not read by the broker).
  Outcome publish(std::string_view routing_key, std::string_view body);
  // After a publish: channel.close (200, ""), then its close-ok awaited for at most `bound`. Succeeds on the
  // close-ok, which the broker sends only once it has handled the message. Anything else fails with
  // outcome_unknown: no answer within the bound, the connection lost or closed, the channel closed by the
  // broker, or connection.blocked (which ends the wait at once, and after which nothing more is sent).
  Outcome close_channel_after_publish(std::chrono::milliseconds bound);

  // channel.close (200, "") and connection.close (200, "kthxbai"), each waiting for its close-ok, and
  // only where still open. Errors are ignored: afterwards the channel (or the connection) is closed.
  void close_channel();
  void close();

private:
  Outcome connect_transport(const Uri& uri, const Limits& limits);
  // The handshake's three exchanges: protocol header, connection.start and the PLAIN login; connection.tune
  // (giving the heartbeat agreed on); connection.open of the virtual host.
  Outcome handshake(const Uri& uri, const Deadline& deadline);
  Outcome log_in(const Uri& uri, const Deadline& deadline);
  Result<uint16_t> tune(const Deadline& deadline, const Uri& uri);
  Outcome open_virtual_host(const Uri& uri, const Deadline& deadline);
  Failure sending_failed(std::string_view what, int status) const;
  Outcome await_handshake_method(amqp_method_number_t expected, const Deadline& deadline,
                                 std::string_view waiting_for, amqp_method_t& method);
  Outcome rpc(amqp_channel_t channel, amqp_method_number_t request, void* arguments,
              amqp_method_number_t expected_reply, std::string_view what, amqp_method_t* reply = nullptr);
  Outcome look_for_broker_close();
  // connection.blocked: the broker reads no more from this connection; what stays open is dropped unclosed.
  std::string on_blocked(const amqp_method_t& method, std::string_view what);
  std::string on_channel_close(const amqp_method_t& method, std::string_view what);
  std::string on_connection_close(const amqp_method_t& method, std::string_view what);
  std::string on_library_error(int status, std::string_view what);

  amqp_connection_state_t state_;
  std::string endpoint_;
  bool open_ = false;          // after connection.open-ok, until closed by either side or lost
  bool channel_open_ = false;  // after channel.open-ok, until closed by either side or lost
};

}  // namespace selatan::amqp::detail
