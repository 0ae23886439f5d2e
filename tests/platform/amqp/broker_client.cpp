// The test client over rabbitmq-c's own login and RPC helpers.
#include "platform/amqp/broker_client.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <cstdlib>
#include <stdexcept>

namespace selatan::amqp::testing {
namespace {

amqp_bytes_t bytes_of(const std::string& text) {
  amqp_bytes_t bytes;
  bytes.len = text.size();
  bytes.bytes = const_cast<char*>(text.data());
  return bytes;
}

std::string text_of(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

std::string refusal_of(const amqp_rpc_reply_t& reply) {
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    return std::to_string(close->reply_code) + " " + text_of(close->reply_text);
  }
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    return std::to_string(close->reply_code) + " " + text_of(close->reply_text);
  }
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return amqp_error_string2(reply.library_error);
  return "no reply";
}

// One connection with channel 1 open; closed again on destruction (the channel only if still open).
class Session {
public:
  explicit Session(const Uri& broker) : state_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    timeval limit{10, 0};
    if (socket == nullptr || amqp_socket_open_noblock(socket, broker.host.c_str(), broker.port, &limit) != AMQP_STATUS_OK) {
      amqp_destroy_connection(state_);
      throw std::runtime_error("test client: cannot connect to the broker at " + endpoint(broker));
    }
    amqp_rpc_reply_t login = amqp_login(state_, broker.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                        AMQP_SASL_METHOD_PLAIN, broker.user.c_str(), broker.password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      amqp_destroy_connection(state_);
      throw std::runtime_error("test client: login refused: " + refusal_of(login));
    }
    amqp_channel_open(state_, 1);
    if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL) {
      amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(state_);
      throw std::runtime_error("test client: channel.open failed");
    }
    channel_open_ = true;
  }
  ~Session() {
    if (channel_open_) amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  amqp_connection_state_t state() const { return state_; }
  // After a refusal the broker has closed the channel: acknowledge it and do not close it again.
  void channel_closed_by_broker() {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(state_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    channel_open_ = false;
  }

private:
  amqp_connection_state_t state_;
  bool channel_open_ = false;
};

}  // namespace

std::optional<Uri> test_broker(std::string* why) {
  const char* url = std::getenv("AMQP_URL");
  if (url == nullptr || *url == '\0') {
    *why = "AMQP_URL is not set: start the test broker with scripts/rabbitmq-start and export AMQP_URL "
           "with the URL it prints (amqp://guest:guest@127.0.0.1:5673/ by default)";
    return std::nullopt;
  }
  auto uri = parse_uri(url);
  if (!uri) {
    *why = "AMQP_URL: " + uri.error();
    return std::nullopt;
  }
  return *uri;
}

Declared declare_queue(const Uri& broker, const std::string& queue, QueueFlags flags) {
  Session session(broker);
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(session.state(), 1, bytes_of(queue), flags.passive, flags.durable,
                                                   flags.exclusive, flags.auto_delete, amqp_empty_table);
  Declared result;
  if (ok == nullptr) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(session.state());
    result.refusal = refusal_of(reply);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      session.channel_closed_by_broker();
    }
    return result;
  }
  result.messages = ok->message_count;
  return result;
}

std::optional<Message> get_message(const Uri& broker, const std::string& queue) {
  Session session(broker);
  amqp_rpc_reply_t reply = amqp_basic_get(session.state(), 1, bytes_of(queue), 1);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("basic.get failed: " + refusal_of(reply));
  if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return std::nullopt;
  amqp_message_t delivered{};
  reply = amqp_read_message(session.state(), 1, &delivered, 0);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("reading the message failed: " + refusal_of(reply));
  Message message;
  message.body = text_of(delivered.body);
  message.property_flags = delivered.properties._flags;
  if (message.property_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) message.content_type = text_of(delivered.properties.content_type);
  if (message.property_flags & AMQP_BASIC_DELIVERY_MODE_FLAG) message.delivery_mode = delivered.properties.delivery_mode;
  amqp_destroy_message(&delivered);
  return message;
}

void delete_queue(const Uri& broker, const std::string& queue) {
  Session session(broker);
  if (amqp_queue_delete(session.state(), 1, bytes_of(queue), 0, 0) == nullptr) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(session.state());
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      session.channel_closed_by_broker();
    }
  }
}

}  // namespace selatan::amqp::testing
