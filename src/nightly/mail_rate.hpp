// The rate at which this instance's dialogues begin mails: one limiter that they all share, a token bucket one
// token deep, so that mails begin at least 1/rate seconds apart and no second holds more than the rate.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace selatan::nightly {

class MailRate {
 public:
  // `per_second` 0: no limit.
  explicit MailRate(int per_second);
  MailRate(const MailRate&) = delete;
  MailRate& operator=(const MailRate&) = delete;

  // Waits for this mail's turn; returns at once without a limit.
  void take();
  int per_second() const { return per_second_; }
  // How long the dialogues have waited for their turns, all added up.
  std::chrono::nanoseconds waited() const { return std::chrono::nanoseconds(waited_.load()); }

 private:
  const int per_second_;
  const std::chrono::steady_clock::duration spacing_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_{};
  std::atomic<std::int64_t> waited_{0};
};

}  // namespace selatan::nightly
