// A plain rabbitmq-c client for tests against the real broker: declares queues with given flags, reads
// a message back with basic.get, deletes queues. Each call has a connection of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/amqp/uri.hpp"

namespace selatan::amqp::testing {

struct QueueFlags {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

struct Declared {
  std::optional<std::string> refusal;  // the broker's close text when it refused
  uint32_t messages = 0;
};

struct Message {
  std::string body;
  uint32_t property_flags = 0;
  std::string content_type;
  int delivery_mode = 0;  // 0 when absent
};

// The broker named by AMQP_URL; nullopt (with *why) when it is not set or not readable.
std::optional<Uri> test_broker(std::string* why);

Declared declare_queue(const Uri& broker, const std::string& queue, QueueFlags flags);
std::optional<Message> get_message(const Uri& broker, const std::string& queue);
void delete_queue(const Uri& broker, const std::string& queue);

}  // namespace selatan::amqp::testing
