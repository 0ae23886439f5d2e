// Blocking calls made from coroutines on threads of their own, with the waiting for those threads bounded: past
// `waiting` calls waiting for a thread a new call is refused at once, and a call that has waited `wait` for one
// is given up. A call refused or given up is never made, and its coroutine goes on at once with the refusal; a call
// made gives its value (or its exception) to its coroutine, on the coroutine's own executor, which must run one
// handler at a time (an I/O thread's loop).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/asio/asio.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::web {

struct CallBounds {
  std::size_t threads = 1;                           // the calls made at once
  std::size_t waiting = 0;                           // the calls that may wait for a thread at once
  std::chrono::milliseconds wait{std::chrono::seconds(5)};  // the longest a call waits for a thread
};

// Why a call was not made.
enum class CallRefusal {
  full,             // `waiting` calls were waiting already
  waited_too_long,  // no thread took it within `wait`
};

class BoundedCalls {
 public:
  explicit BoundedCalls(CallBounds bounds) : bounds_(bounds), pool_(bounds.threads) {}
  // Waits for the calls being made; those still waiting are not made.
  ~BoundedCalls() { pool_.join(); }
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  // Makes call() on one of the threads, or says why it did not. The call is kept (moved) until it is made or
  // given up, so it may own what it works on.
  template <class F>
  boost::asio::awaitable<std::variant<std::invoke_result_t<F&>, CallRefusal>> call(F call);

  const CallBounds& bounds() const { return bounds_; }
  // The calls waiting for a thread now.
  std::size_t waiting() const { return waiting_.load(); }

 private:
  // One call, shared by its coroutine and the thread that makes it. The thread that takes it and the coroutine
  // whose wait is over race for it: the first to move it on from `waiting` decides whether it is made.
  template <class F, class Value>
  struct Job {
    enum : int { waiting, taken, given_up };
    Job(const boost::asio::any_io_executor& executor, F f) : deadline(executor), call(std::move(f)) {}
    boost::asio::steady_timer deadline;  // the end of its wait, then (never expiring) its wake-up once made
    F call;
    std::atomic<int> state{waiting};
    std::atomic<bool> done{false};  // made: `value` or `failure` holds the outcome
    std::optional<Value> value;
    std::exception_ptr failure;

    bool move_on(int to) {
      int from = waiting;
      return state.compare_exchange_strong(from, to);
    }
  };

  bool enter() {
    std::size_t now = waiting_.load();
    do {
      if (now >= bounds_.waiting) return false;
    } while (!waiting_.compare_exchange_weak(now, now + 1));
    return true;
  }

  const CallBounds bounds_;
  std::atomic<std::size_t> waiting_{0};
  boost::asio::thread_pool pool_;
};

template <class F>
boost::asio::awaitable<std::variant<std::invoke_result_t<F&>, CallRefusal>> BoundedCalls::call(F call) {
  using Value = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<Value>, "a bounded call gives a value");
  if (!enter()) co_return CallRefusal::full;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto job = std::make_shared<Job<F, Value>>(executor, std::move(call));
  job->deadline.expires_after(bounds_.wait);
  boost::asio::post(pool_, [this, job] {
    if (!job->move_on(Job<F, Value>::taken)) return;  // given up: its coroutine has its answer
    waiting_.fetch_sub(1);
    try {
      job->value.emplace(job->call());
    } catch (...) {
      job->failure = std::current_exception();
    }
    job->done = true;
    boost::asio::post(job->deadline.get_executor(), [job] { job->deadline.cancel(); });
  });
  while (!job->done) {
    boost::system::error_code ignored;
    co_await job->deadline.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (job->done) break;
    if (job->move_on(Job<F, Value>::given_up)) {
      waiting_.fetch_sub(1);
      co_return CallRefusal::waited_too_long;
    }
    // Taken, and being made: its end cancels the wait.
    job->deadline.expires_at(boost::asio::steady_timer::time_point::max());
  }
  if (job->failure) std::rethrow_exception(job->failure);
  co_return std::move(*job->value);
}

}  // namespace selatan::web
