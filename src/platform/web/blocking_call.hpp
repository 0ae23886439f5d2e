// A blocking call made from a coroutine without blocking its thread: the call runs on another executor (a pool
// of threads of its own) and the coroutine goes on, on its own executor, with the call's value or exception.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/asio/asio.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace selatan::web {

template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_on(Executor executor, F call) {
  using Value = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Value>) {
    co_await boost::asio::co_spawn(executor, [&]() -> boost::asio::awaitable<void> {
      call();
      co_return;
    }, boost::asio::use_awaitable);
  } else {
    std::optional<Value> value;
    co_await boost::asio::co_spawn(executor, [&]() -> boost::asio::awaitable<void> {
      value.emplace(call());
      co_return;
    }, boost::asio::use_awaitable);
    co_return std::move(*value);
  }
}

}  // namespace selatan::web
