// The consumer writes handed to the broker: one queue publication per message, each on a connection of its own;
// every message the broker took (it answered the close after it) logs " [x] Sent send data". A failed publication
// gives the broker layer's failure: outcome_unknown set once the message may have been taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "konsumen/records.hpp"
#include "konsumen/write_body.hpp"
#include "platform/amqp/uri.hpp"
#include "platform/result/result.hpp"

namespace selatan::konsumen {

class Messages {
 public:
  // counted, when given, is told of every publication and whether it went out.
  explicit Messages(amqp::Uri broker, std::function<void(bool published)> counted = nullptr)
      : broker_(std::move(broker)), counted_(std::move(counted)) {}

  // The request body, byte for byte, on createKonsumens, then (only once that one is taken) the same on
  // sendEmailToKonsumens. When the second fails after the first was taken, the failure has outcome_unknown set.
  Result<void> created(std::string_view body) const;
  // The Konsumens record as JSON on updateKonsumens.
  Result<void> updated(const Konsumens& konsumen) const;

 private:
  Result<void> publish(std::string_view queue, const std::function<std::string()>& body) const;

  amqp::Uri broker_;
  std::function<void(bool published)> counted_;
};

// The Konsumens record an update hands over: the id from the path, the fields from the body, Date_birth read as
// YYYY-MM-DD (the zero time otherwise), both stamps zero.
Konsumens updated_konsumen(int64_t id, const WriteBody& body);

}  // namespace selatan::konsumen
