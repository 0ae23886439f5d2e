// The line rate bound.
#include "platform/log/rate_limit.hpp"

#include <algorithm>
#include <utility>

namespace selatan::log {

// Time is cut into windows that open on demand: both entry points read the clock, lock, and let
// roll() close an expired window before they touch the counts. Left-out lines thus pass from
// left_out_ to ended_ and leave exactly once, by exchange.
RateLimit::RateLimit(std::size_t per_window, std::chrono::steady_clock::duration window, Clock clock)
    : per_window_(std::max<std::size_t>(per_window, 1)), window_(window), clock_(std::move(clock)) {}

void RateLimit::roll(std::chrono::steady_clock::time_point now) {
  if (open_ && now - opened_ < window_) return;
  ended_ += std::exchange(left_out_, 0);
  written_ = 0;
  open_ = false;
}

RateLimit::Turn RateLimit::take() {
  const auto now = clock_();
  std::lock_guard hold(mutex_);
  roll(now);
  if (!open_) {
    open_ = true;
    opened_ = now;
  }
  if (written_ < per_window_) {
    ++written_;
    // With per_window_ 2, five lines in a window write 2 and leave out 3; the next window's first
    // turn carries that 3.
    const Turn turn{true, std::exchange(ended_, 0)};
    any_left_out_ = left_out_ != 0;
    return turn;
  }
  ++left_out_;
  any_left_out_ = true;
  return Turn{false, 0};
}

std::uint64_t RateLimit::ended_left_out() {
  // Read without the mutex as a hint only; the counts themselves are read under it.
  if (!any_left_out_.load(std::memory_order_relaxed)) return 0;
  const auto now = clock_();
  std::lock_guard hold(mutex_);
  roll(now);
  const std::uint64_t ended = std::exchange(ended_, 0);
  any_left_out_ = left_out_ != 0;
  return ended;
}

}  // namespace selatan::log
