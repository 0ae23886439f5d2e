// The memory that replies in flight may take, across the I/O threads: a handler starts once the size its reply
// is expected to have fits beside the replies still held (built, or being written), and waits otherwise; large
// replies start in the order their requests came. A route's expected size is the size of its largest reply so
// far, since the pages of one route differ (a page of ten and a page of 3,000 share it, and nothing tells them
// apart before they are made): however its requests vary, no more of them are made at once than the budget
// holds at their largest. While a route has no size yet, one handler of that route runs at a time until it
// has, or for probe_patience at most (a handler that waits on a slow peer holds no others up for longer; its
// route then counts as small until its size is known). A reply holds its bytes until they have gone to the system or been dropped, however long
// its client takes, so that what the replies hold stays within the limit whatever the clients do.
//
// Large replies (over small_reply) leave the last small_share of the budget to the small ones, so that reads
// of one record do not wait behind listings; small replies wait only when the whole budget is taken. A reply
// larger than half the budget starts once half of it (less that share) is free, so every request is served in
// the end, none refused for the budget's sake, and small replies in flight never keep a large one waiting for
// long. While requests wait for room, the server cuts replies whose clients have taken nothing for a while
// (cut_for_room): as many as the first of them needs, so that nothing waits for long behind clients that do
// not read.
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
  static constexpr std::size_t small_share = 32;  // large replies leave limit / small_share to small ones

  explicit ReplyBudget(std::size_t limit) : limit_(limit) {}

  // A reply's hold on the budget, from its handler's start to the end of its write.
  struct Hold {
    const Route* route = nullptr;
    std::size_t bytes = 0;   // held now: the expected size, then the reply's own
    bool probing = false;    // the route's size was unknown when it started
    bool yielding = false;   // its reply is being cut to make room (cut_for_room)
  };

  // Runs start on the executor, now or once the route's expected reply fits; the hold goes to start.
  void admit(const Route* route, const boost::asio::any_io_executor& executor, std::function<void(Hold)> start);
  // The handler's reply is built: it holds its own size from now on, and the route expects at least that next
  // time.
  void built(Hold& hold, std::size_t reply_bytes);
  // The reply has left (or its connection ended): its bytes are free for waiting handlers.
  void release(Hold& hold);
  // Asked of a reply whose client has stopped taking it: true when handlers wait for room that the replies
  // already being cut will not make, and so this one should be cut too (its hold is then counted as yielding
  // until release).
  bool cut_for_room(Hold& hold);

  // Drops the handlers still waiting, unstarted (the server stops).
  void drop_waiting();

  std::size_t held() const;
  // Handlers waiting to start.
  std::size_t waiting() const;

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
  // The bytes a waiting handler needs beyond the room left (0: none, or it waits for its route's probe).
  std::size_t shortfall_locked(const Waiting& waiting) const;
  // The most that replies may hold when a reply of this size starts beside them.
  std::size_t ceiling(std::size_t bytes) const { return bytes > small_reply ? limit_ - limit_ / small_share : limit_; }
  // Takes out the waiting handlers that can start now, in order.
  void wake_locked(std::deque<Waiting>& ready, std::deque<Hold>& holds);
  static void run(std::deque<Waiting>& ready, std::deque<Hold>& holds);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::size_t yielding_ = 0;  // of held_, by replies being cut to make room
  std::unordered_map<const Route*, std::size_t> expected_;  // absent: unknown
  std::unordered_map<const Route*, bool> probing_;          // an unknown route's first handler runs
  std::deque<Waiting> waiting_;
  bool large_waiting_ = false;  // a large reply waits for room: later large ones wait behind it
};

}  // namespace selatan::web
