// Admitting handlers by the memory of the replies in flight.
#include "platform/web/reply_budget.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace selatan::web {

// Runs under mu_ and charges held_ itself when the answer is now, so each such hold must later go
// through release. A route without a size starts holding 0 bytes and is marked in probing_, which
// makes its next requests wait.
ReplyBudget::Fit ReplyBudget::fit_locked(const Route* route, bool large_waiting, Hold& hold) {
  hold = Hold{route, 0, false};
  auto known = expected_.find(route);
  if (known == expected_.end()) {
    bool& probing = probing_[route];
    if (probing) return Fit::wait_for_probe;
    probing = hold.probing = true;
    return Fit::now;
  }
  const std::size_t bytes = known->second;
  // A reply larger than half the budget needs half of it free, not all: small replies in flight never hold it up.
  const std::size_t room_needed = std::min(bytes, limit_ / 2);
  // With a limit of 64 MiB, a 40 MiB reply needs 32 MiB under a ceiling of 62 MiB, so it starts
  // while held_ is at most 30 MiB. A small reply starts whenever nothing is held, even if it alone
  // exceeds the limit; otherwise it could never start.
  if (bytes > small_reply) {
    if (large_waiting || held_ + room_needed > ceiling(bytes)) return Fit::wait_for_room;
  } else if (held_ > 0 && held_ + bytes > ceiling(bytes)) {
    return Fit::wait_for_room;
  }
  hold.bytes = bytes;
  held_ += bytes;
  return Fit::now;
}

void ReplyBudget::admit(const Route* route, const boost::asio::any_io_executor& executor,
                        std::function<void(Hold)> start) {
  Hold hold;
  {
    std::lock_guard lock(mu_);
    const Fit fit = fit_locked(route, large_waiting_, hold);
    if (fit != Fit::now) {
      if (fit == Fit::wait_for_room) large_waiting_ = true;
      waiting_.push_back(Waiting{route, executor, std::move(start)});
      if (fit == Fit::wait_for_probe) {
        // The callback's own copy of the pointer keeps the timer alive until it fires; `this` is
        // captured bare, so the budget must outlive it.
        auto patience = std::make_shared<boost::asio::steady_timer>(executor, probe_patience);
        patience->async_wait([this, route, patience](boost::system::error_code ec) {
          if (!ec) probe_overdue(route);
        });
      }
      return;
    }
  }
  // Called after the lock is dropped, since start may reach built or release, which lock mu_
  // again.
  start(hold);
}

void ReplyBudget::probe_overdue(const Route* route) {
  std::deque<Waiting> ready;
  std::deque<Hold> holds;
  {
    std::lock_guard lock(mu_);
    // A size of 0 makes the route's waiters count as small; built later raises it to the real
    // size.
    if (!expected_.try_emplace(route, 0).second) return;  // its size is known by now
    wake_locked(ready, holds);
  }
  run(ready, holds);
}

void ReplyBudget::built(Hold& hold, std::size_t reply_bytes) {
  std::deque<Waiting> ready;
  std::deque<Hold> holds;
  {
    std::lock_guard lock(mu_);
    held_ = held_ - hold.bytes + reply_bytes;
    hold.bytes = reply_bytes;
    std::size_t& expected = expected_[hold.route];
    expected = std::max(expected, reply_bytes);
    if (hold.probing) probing_.erase(hold.route);
    hold.probing = false;
    // Room may have grown if the reply came out below its expected size, and waiters on this
    // route's probe now have a size to go by.
    wake_locked(ready, holds);
  }
  run(ready, holds);
}

void ReplyBudget::release(Hold& hold) {
  std::deque<Waiting> ready;
  std::deque<Hold> holds;
  {
    std::lock_guard lock(mu_);
    held_ -= hold.bytes;
    // Must come before hold.bytes is zeroed, which in turn makes a second release subtract
    // nothing.
    if (hold.yielding) yielding_ -= hold.bytes;
    hold.yielding = false;
    hold.bytes = 0;
    if (hold.probing) probing_.erase(hold.route);  // ended before its reply was built
    hold.probing = false;
    wake_locked(ready, holds);
  }
  run(ready, holds);
}

// With a limit of 64 MiB, 60 held, 10 of them yielding and a 20 MiB reply waiting, 50 + 20 - 62
// leaves 8 MiB still to be cut.
std::size_t ReplyBudget::shortfall_locked(const Waiting& waiting) const {
  auto known = expected_.find(waiting.route);
  if (known == expected_.end()) return 0;
  const std::size_t bytes = known->second;
  const std::size_t room_needed = bytes > small_reply ? std::min(bytes, limit_ / 2) : bytes;
  // What stays held once the replies being cut have gone.
  const std::size_t staying = held_ - yielding_;
  return staying + room_needed > ceiling(bytes) ? staying + room_needed - ceiling(bytes) : 0;
}

bool ReplyBudget::cut_for_room(Hold& hold) {
  std::lock_guard lock(mu_);
  if (hold.yielding || hold.bytes == 0) return false;
  for (const Waiting& waiting : waiting_) {
    if (!expected_.contains(waiting.route)) continue;  // waits for its route's probe, not for room
    // Only the first waiter with a known size decides; later ones cause no cuts.
    if (shortfall_locked(waiting) == 0) return false;
    hold.yielding = true;
    yielding_ += hold.bytes;
    return true;
  }
  return false;
}

void ReplyBudget::drop_waiting() {
  // Declared outside the locked block so that the start functions are destroyed after mu_ is
  // released.
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(waiting_);
    large_waiting_ = false;
  }
}

std::size_t ReplyBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ReplyBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void ReplyBudget::wake_locked(std::deque<Waiting>& ready, std::deque<Hold>& holds) {
  // Starts false so that the first large waiter is tried afresh; once one is blocked, later large
  // ones keep their turn while small ones may still pass.
  bool large_blocked = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Hold hold;
    const Fit fit = fit_locked(it->route, large_blocked, hold);
    if (fit == Fit::now) {
      ready.push_back(std::move(*it));
      holds.push_back(hold);
      it = waiting_.erase(it);
      continue;
    }
    large_blocked |= fit == Fit::wait_for_room;
    ++it;
  }
  large_waiting_ = large_blocked;
}

void ReplyBudget::run(std::deque<Waiting>& ready, std::deque<Hold>& holds) {
  // Posted, not called, so each handler starts on its own executor and not inside the caller's
  // release or built.
  for (std::size_t i = 0; i < ready.size(); ++i)
    boost::asio::post(ready[i].executor, [start = std::move(ready[i].start), hold = holds[i]] { start(hold); });
}

}  // namespace selatan::web
