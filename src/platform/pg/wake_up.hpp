// Wakes every coroutine waiting for a change of state on one executor: waiters look at the state again after
// each wake-up, so a wake-up without a change only costs a look. A wait may end at a time of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/asio/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::pg {

class WakeUp {
 public:
  explicit WakeUp(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Until the next wake() or `until`, whichever comes first; whoever waits without an end must be sure that a
  // wake() comes.
  boost::asio::awaitable<void> wait(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    boost::asio::steady_timer timer(executor_, until);
    waiting_.push_back(&timer);
    struct Leaves {
      std::vector<boost::asio::steady_timer*>& waiting;
      boost::asio::steady_timer* timer;
      ~Leaves() { std::erase(waiting, timer); }
    } leaves{waiting_, &timer};
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  void wake() {
    for (auto* timer : waiting_) timer->cancel();
  }

 private:
  boost::asio::any_io_executor executor_;
  std::vector<boost::asio::steady_timer*> waiting_;
};

}  // namespace selatan::pg
