// A point on the steady clock by which a step must be done, and the time left as rabbitmq-c wants it.
#pragma once

#include <sys/time.h>

#include <chrono>

namespace selatan::amqp::detail {

class Deadline {
public:
  explicit Deadline(std::chrono::milliseconds from_now)
      : span_(from_now), at_(std::chrono::steady_clock::now() + from_now) {}

  // The whole time this deadline gave.
  std::chrono::milliseconds span() const { return span_; }

  std::chrono::milliseconds left() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }
  bool passed() const { return left().count() == 0; }

private:
  std::chrono::milliseconds span_;
  std::chrono::steady_clock::time_point at_;
};

inline timeval to_timeval(std::chrono::milliseconds span) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(span.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((span.count() % 1000) * 1000);
  return tv;
}

}  // namespace selatan::amqp::detail
