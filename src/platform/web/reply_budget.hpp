// The memory that replies in flight may take, across the I/O threads: a handler starts once the size its reply
// is expected to have fits beside the replies still held (built, or being written), and waits otherwise; large
// replies start in the order their requests came. A route's expected size is the size of its last reply; while
// a route has none yet, one handler of that route runs at a time until it has, or for probe_patience at most
// (a handler that waits on a slow peer holds no others up for longer; its route then counts as small until
// its size is known). Small replies (up to small_reply)
// never wait, so reads of one record are never held up behind listings. A reply larger than half the budget
// starts once half of it is free, so every request is served in the end, none refused for the budget's sake, and
// small replies in flight never keep a large one waiting. The server frees a reply's hold once the reply has
// waited a second on its client (the reply's bytes then stay outside the budget until they are sent or cut), so
// that nothing waits behind a client that does not read.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

namespace selatan::web {

struct Route;

class ReplyBudget {
 public:
  static constexpr std::size_t small_reply = 64 * 1024;
  static constexpr std::chrono::milliseconds probe_patience{1000};

  explicit ReplyBudget(std::size_t limit) : limit_(limit) {}

  // A reply's hold on the budget, from its handler's start to the end of its write.
  struct Hold {
    const Route* route = nullptr;
    std::size_t bytes = 0;   // held now: the expected size, then the reply's own
    bool probing = false;    // the route's size was unknown when it started
  };

  // Runs start on the executor, now or once the route's expected reply fits; the hold goes to start.
  void admit(const Route* route, const boost::asio::any_io_executor& executor, std::function<void(Hold)> start);
  // The handler's reply is built: it holds its own size from now on, which the route expects next time.
  void built(Hold& hold, std::size_t reply_bytes);
  // The reply has left (or its connection ended): its bytes are free for waiting handlers.
  void release(Hold& hold);

  // Drops the handlers still waiting, unstarted (the server stops).
  void drop_waiting();

  std::size_t held() const;

 private:
  struct Waiting {
    const Route* route;
    boost::asio::any_io_executor executor;
    std::function<void(Hold)> start;
  };
  enum class Fit { now, wait_for_probe, wait_for_room };
  // The route's first handler has run for probe_patience without its reply.
  void probe_overdue(const Route* route);
  // Takes the hold a route's handler needs when it can start now; a large reply waits behind large_waiting.
  Fit fit_locked(const Route* route, bool large_waiting, Hold& hold);
  // Takes out the waiting handlers that can start now, in order.
  void wake_locked(std::deque<Waiting>& ready, std::deque<Hold>& holds);
  static void run(std::deque<Waiting>& ready, std::deque<Hold>& holds);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::unordered_map<const Route*, std::size_t> expected_;  // absent: unknown
  std::unordered_map<const Route*, bool> probing_;          // an unknown route's first handler runs
  std::deque<Waiting> waiting_;
  bool large_waiting_ = false;  // a large reply waits for room: later large ones wait behind it
};

}  // namespace selatan::web
