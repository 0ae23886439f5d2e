// What a publication reports, as the publication tests compare it: nothing once the message went out, else the
// failure's text.
#pragma once

#include <optional>
#include <string>

#include "platform/amqp/publish.hpp"

namespace selatan::amqp::testing {

template <class... Args>
std::optional<std::string> publish_outcome(Args&&... args) {
  auto sent = publish(std::forward<Args>(args)...);
  if (sent) return std::nullopt;
  return sent.error();
}

}  // namespace selatan::amqp::testing
