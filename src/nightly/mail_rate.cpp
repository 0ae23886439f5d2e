// The shared limiter of the mails' rate.
#include "nightly/mail_rate.hpp"

#include <thread>

namespace selatan::nightly {

MailRate::MailRate(int per_second)
    : per_second_(per_second),
      spacing_(per_second > 0 ? std::chrono::steady_clock::duration(std::chrono::nanoseconds(1'000'000'000 / per_second))
                              : std::chrono::steady_clock::duration::zero()) {}

void MailRate::take() {
  if (per_second_ <= 0) return;
  std::chrono::steady_clock::time_point turn;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // An idle limiter keeps no credit: its one token is there, no more.
    turn = next_ > now ? next_ : now;
    next_ = turn + spacing_;
  }
  const auto now = std::chrono::steady_clock::now();
  if (turn > now) {
    waited_ += std::chrono::duration_cast<std::chrono::nanoseconds>(turn - now).count();
    std::this_thread::sleep_until(turn);
  }
}

}  // namespace selatan::nightly
