// Blocking calls on threads of their own with the waiting bounded: refused at once past the bound, given up after
// the longest wait without being made, and otherwise made with their values and exceptions.
#include "platform/web/bounded_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

using namespace selatan::web;
using namespace std::chrono_literals;

namespace {

// An event loop on a thread of its own, as an I/O thread of the server.
struct Loop {
  Loop() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

// What a call's coroutine went on with: the value, the refusal, or the text of the exception.
using Outcome = std::variant<int, CallRefusal, std::string>;

template <class F>
std::future<Outcome> start(Loop& loop, BoundedCalls& calls, F f) {
  auto outcome = std::make_shared<std::promise<Outcome>>();
  auto future = outcome->get_future();
  boost::asio::co_spawn(
      loop.io,
      [&calls, f, outcome]() -> boost::asio::awaitable<void> {
        try {
          auto made = co_await calls.call(f);
          if (auto* value = std::get_if<int>(&made)) outcome->set_value(*value);
          else outcome->set_value(std::get<CallRefusal>(made));
        } catch (const std::exception& e) {
          outcome->set_value(std::string(e.what()));
        }
      },
      boost::asio::detached);
  return future;
}

bool ready(std::future<Outcome>& f, std::chrono::milliseconds within = 10s) {
  return f.wait_for(within) == std::future_status::ready;
}

}  // namespace

TEST(BoundedCalls, RefusesPastTheBoundAtOnceAndGivesUpALongWaitWithoutMakingTheCall) {
  Loop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> made{0};
  BoundedCalls calls({.threads = 1, .waiting = 2, .wait = 300ms});
  struct Releases {  // the held call, however the test ends, before the calls' threads are joined
    std::promise<void>& release;
    bool done = false;
    ~Releases() {
      if (!done) release.set_value();
    }
  } releases{release};
  auto blocking = [&made, released] {
    ++made;
    released.wait();
    return 1;
  };
  auto first = start(loop, calls, blocking);
  for (int i = 0; i < 1000 && made == 0; ++i) std::this_thread::sleep_for(1ms);  // the one thread has it
  ASSERT_EQ(made, 1);
  auto second = start(loop, calls, blocking);
  auto third = start(loop, calls, blocking);
  auto fourth = start(loop, calls, blocking);
  // While the thread is held: the call past the bound is refused, the two waiting ones are given up.
  ASSERT_TRUE(ready(fourth));
  EXPECT_EQ(std::get<CallRefusal>(fourth.get()), CallRefusal::full);
  ASSERT_TRUE(ready(second));
  ASSERT_TRUE(ready(third));
  EXPECT_EQ(std::get<CallRefusal>(second.get()), CallRefusal::waited_too_long);
  EXPECT_EQ(std::get<CallRefusal>(third.get()), CallRefusal::waited_too_long);
  EXPECT_EQ(calls.waiting(), 0u);
  EXPECT_FALSE(ready(first, 0ms));
  release.set_value();
  releases.done = true;
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(std::get<int>(first.get()), 1);
  // Once free, the thread passes over the calls given up: none of them is ever made, and new ones are.
  auto later = start(loop, calls, [&made] { return ++made; });
  ASSERT_TRUE(ready(later));
  EXPECT_EQ(std::get<int>(later.get()), 2);
  EXPECT_EQ(made, 2);
}

TEST(BoundedCalls, MakesTheCallsWithinTheBoundsWithTheirValuesAndExceptions) {
  Loop loop;
  BoundedCalls calls({.threads = 2, .waiting = 64, .wait = 10s});
  std::vector<std::future<Outcome>> outcomes;
  for (int i = 0; i < 50; ++i) {
    outcomes.push_back(start(loop, calls, [i]() -> int {
      std::this_thread::sleep_for(1ms);
      if (i == 7) throw std::runtime_error("seven");
      return i * i;
    }));
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ready(outcomes[i])) << i;
    const Outcome outcome = outcomes[i].get();
    if (i == 7) EXPECT_EQ(std::get<std::string>(outcome), "seven");
    else EXPECT_EQ(std::get<int>(outcome), i * i) << i;
  }
  EXPECT_EQ(calls.waiting(), 0u);
}
