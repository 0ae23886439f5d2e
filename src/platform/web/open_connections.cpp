// Counting open connections and shedding the longest-idle one.
#include "platform/web/open_connections.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace selatan::web {

// The caller must hold the mutex. The place is marked as not waiting along with the removal, so a
// later leave() or working() does not erase through a dead iterator.
OpenConnections::Taken OpenConnections::take_front_locked() {
  Taken taken;
  if (waiting_.empty()) return taken;
  taken.found = true;
  taken.owner = waiting_.front().first.lock();
  taken.place = waiting_.front().second;
  taken.place->waiting = false;
  waiting_.pop_front();
  return taken;
}

void OpenConnections::shed(const Taken& taken) {
  // Without an owner the connection may already be destroyed, so its place must not be touched.
  if (taken.owner) taken.place->shed();
}

bool OpenConnections::admit() {
  // Declared outside the locked block so that the owner is released after the mutex: if it is the
  // last reference, leave() locks that same mutex.
  Taken taken;
  {
    std::lock_guard lock(mutex_);
    if (open_ >= limit_) {
      taken = take_front_locked();
      if (!taken.found) return false;
    }
    ++open_;
  }
  shed(taken);
  return true;
}

void OpenConnections::leave(Place& place) {
  std::lock_guard lock(mutex_);
  if (place.waiting) waiting_.erase(place.at);
  place.waiting = false;
  --open_;
}

void OpenConnections::waiting(const std::shared_ptr<void>& owner, Place& place) {
  std::lock_guard lock(mutex_);
  // A place has at most one entry, so waiting again moves it to the end; the list's iterators stay
  // valid while other entries go.
  if (place.waiting) waiting_.erase(place.at);
  place.at = waiting_.emplace(waiting_.end(), owner, &place);
  place.waiting = true;
}

void OpenConnections::working(Place& place) {
  std::lock_guard lock(mutex_);
  if (place.waiting) waiting_.erase(place.at);
  place.waiting = false;
}

bool OpenConnections::shed_longest_waiting() {
  Taken taken;
  {
    std::lock_guard lock(mutex_);
    taken = take_front_locked();
  }
  shed(taken);
  return taken.found;
}

std::size_t OpenConnections::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t connection_bound(std::size_t requested) {
  if (requested != 0) return requested;
  constexpr std::size_t fallback = 4096;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return fallback;
  // A descriptor limit of 1024 gives 512 and one of 20000 gives 4096; a limit of 1 halves to 0 and
  // is raised to 1.
  return std::max<std::size_t>(1, std::min<std::size_t>(fallback, limit.rlim_cur / 2));
}

}  // namespace selatan::web
