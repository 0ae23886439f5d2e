// The pauses between attempts at a server that may be restarting: each twice the last, up to a second, and none
// that would end past the window.
#pragma once

#include <algorithm>
#include <chrono>

#include "platform/asio/asio.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::pg {

class RetryPauses {
 public:
  RetryPauses(std::chrono::milliseconds first, std::chrono::steady_clock::time_point until)
      : pause_(first), until_(until) {}

  // Waits the next pause and gives true; gives false at once when that pause would end past the window.
  boost::asio::awaitable<bool> next() {
    if (std::chrono::steady_clock::now() + pause_ >= until_) co_return false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause_);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, std::chrono::seconds(1));
    co_return true;
  }

 private:
  std::chrono::milliseconds pause_;
  std::chrono::steady_clock::time_point until_;
};

}  // namespace selatan::pg
