// The draining consumer over rabbitmq-c's own consumer helpers.
#include "platform/amqp/queue_drain.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>

namespace selatan::amqp::testing {
namespace {

// Points into the string without copying, so the string must outlive the call it is passed to. The
// cast is needed because amqp_bytes_t has no const pointer.
amqp_bytes_t bytes_of(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// Reads the reply to the latest synchronous call on this connection, so it must be asked right
// after that call and before the next one.
bool normal(amqp_connection_state_t state) { return amqp_get_rpc_reply(state).reply_type == AMQP_RESPONSE_NORMAL; }

}  // namespace

// The thread starts inside the initializer list, so each member that run() uses must be declared
// before thread_.
QueueDrain::QueueDrain(Uri broker, std::vector<std::string> queues)
    : broker_(std::move(broker)), queues_(std::move(queues)), thread_([this] { run(); }) {}

// The flag must be set before the join, or run() would never return.
QueueDrain::~QueueDrain() {
  stop_ = true;
  thread_.join();
}

bool QueueDrain::consuming(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!consuming_) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Quiet time counts from the last message or, if none came, from the start of consuming. With
// quiet at 500 ms and a limit of 300 ms, a message just taken gives false.
bool QueueDrain::settled(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (consuming_ && now - last_ >= quiet) return true;
    }
    if (now >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> QueueDrain::taken(const std::string& queue) const {
  std::lock_guard lock(mutex_);
  auto found = taken_.find(queue);
  return found == taken_.end() ? std::vector<std::string>{} : found->second;
}

// Reconnects after a failure with a 100 ms pause, so that an absent broker is not hammered.
void QueueDrain::run() {
  while (!stop_) {
    drain_once();
    consuming_ = false;
    if (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void QueueDrain::drain_once() {
  amqp_connection_state_t state = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  timeval limit{1, 0};
  bool open = socket != nullptr && amqp_socket_open_noblock(socket, broker_.host.c_str(), broker_.port, &limit) ==
                                       AMQP_STATUS_OK;
  if (open) {
    amqp_rpc_reply_t login = amqp_login(state, broker_.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                        AMQP_SASL_METHOD_PLAIN, broker_.user.c_str(), broker_.password.c_str());
    open = login.reply_type == AMQP_RESPONSE_NORMAL;
  }
  if (open) {
    amqp_channel_open(state, 1);
    open = normal(state);
  }
  for (const auto& queue : queues_) {
    if (!open) break;
    // Declaring first lets the drain start before any publisher has created the queue.
    amqp_queue_declare(state, 1, bytes_of(queue), 0, 0, 0, 0, amqp_empty_table);
    open = normal(state);
    if (open) {
      // The 1 turns on no-ack: the broker forgets a message once it is sent, so nothing is
      // acknowledged below.
      amqp_basic_consume(state, 1, bytes_of(queue), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
      open = normal(state);
    }
  }
  if (open) {
    // Restarting the clock together with the flag keeps settled() from counting time spent
    // disconnected as quiet.
    std::lock_guard lock(mutex_);
    last_ = std::chrono::steady_clock::now();
    consuming_ = true;
  }
  while (open && !stop_) {
    amqp_maybe_release_buffers(state);
    amqp_envelope_t envelope{};
    // 200 ms, so that a stop request is noticed soon even when no message arrives.
    timeval wait{0, 200000};
    amqp_rpc_reply_t got = amqp_consume_message(state, &envelope, &wait, 0);
    if (got.reply_type == AMQP_RESPONSE_NORMAL) {
      // The routing key stands in for the queue name, which holds for messages routed by queue
      // name. Both strings are copied before the envelope that owns the bytes is destroyed.
      std::string queue(static_cast<const char*>(envelope.routing_key.bytes), envelope.routing_key.len);
      std::string body(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len);
      amqp_destroy_envelope(&envelope);
      std::lock_guard lock(mutex_);
      taken_[queue].push_back(std::move(body));
      last_ = std::chrono::steady_clock::now();
    } else if (!(got.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && got.library_error == AMQP_STATUS_TIMEOUT)) {
      open = false;  // a close or a lost connection: start again
    }
  }
  amqp_destroy_connection(state);  // no closing handshake: a lost or a stopping connection alike
}

}  // namespace selatan::amqp::testing
