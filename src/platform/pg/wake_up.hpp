// Wakes every coroutine waiting for a change of state on one executor: waiters look at the state again after
// each wake-up, so a wake-up without a change only costs a look.
#pragma once

#include <chrono>

#include "platform/asio/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::pg {

class WakeUp {
 public:
  explicit WakeUp(boost::asio::any_io_executor executor)
      : timer_(std::move(executor), std::chrono::steady_clock::time_point::max()) {}

  // Until the next wake(); whoever waits must be sure that one comes.
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ignored;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  void wake() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace selatan::pg
