// Counting open connections, shedding a waiting one at the bound, and the reserve past it.
#include "platform/web/open_connections.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace selatan::web {

// Counts connections against a main limit and a reserve past it, and makes room at the limit by
// shedding one that waits. Each pool lists its waiting places in the order they were enlisted,
// silent ones apart from idle ones. A silent one past the grace is taken first; while the front
// one is younger, the answer is "later" and no idle one of that pool is taken. The choice is made
// under the mutex, the shedding after its release.
OpenConnections::Taken OpenConnections::take_for_locked(Waiting& waiting, Clock::time_point now, bool& later) {
  if (!waiting.silent.empty()) {
    if (now - waiting.silent.front().second->since >= grace) return take_locked(waiting.silent, true);
    later = true;
    return {};
  }
  return take_locked(waiting.idle, false);
}

OpenConnections::Taken OpenConnections::take_locked(List& list, bool silent) {
  Taken taken;
  if (list.empty()) return taken;
  taken.found = true;
  taken.silent = silent;
  // Empty when the owner is already gone; the entry still counts as found, and shed() then leaves
  // its place untouched.
  taken.owner = list.front().first.lock();
  taken.place = list.front().second;
  delist_locked(*taken.place);
  return taken;
}

void OpenConnections::enlist_locked(List& list, const std::shared_ptr<void>& owner, Place& place) {
  delist_locked(place);
  place.at = list.emplace(list.end(), owner, &place);
  place.list = &list;
}

void OpenConnections::delist_locked(Place& place) {
  if (place.list) place.list->erase(place.at);
  place.list = nullptr;
}

void OpenConnections::shed(const Taken& taken) {
  if (taken.owner) taken.place->shed(taken.silent);
}

OpenConnections::Admission OpenConnections::admit(Clock::time_point now) {
  // Lives outside the locked block so that shed() and the release of the owner run with the mutex
  // free; a leave() reached from either would otherwise block on it.
  Taken taken;
  Admission admission = Admission::served;
  {
    std::lock_guard lock(mutex_);
    if (open_ < limit_) {
      ++open_;
      return admission;
    }
    bool later = false;
    if (taken = take_for_locked(waiting_, now, later); taken.found) {
      // The connection being shed stays counted until its own leave(), so with a limit of 100
      // open_ reads 101 in between.
      ++open_;
    } else if (later) {
      return Admission::later;
    } else {
      admission = Admission::reserved;
      if (reserved_ >= reserve) {
        taken = take_for_locked(reserve_waiting_, now, later);
        if (!taken.found) return later ? Admission::later : Admission::refused;
      }
      ++reserved_;
    }
  }
  shed(taken);
  return admission;
}

void OpenConnections::leave(Place& place) {
  std::lock_guard lock(mutex_);
  delist_locked(place);
  // place.reserved must match the pool admit() counted the connection in, or the wrong count
  // drops.
  --(place.reserved ? reserved_ : open_);
}

void OpenConnections::silent(const std::shared_ptr<void>& owner, Place& place, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  place.since = now;
  enlist_locked(waiting_of(place).silent, owner, place);
}

void OpenConnections::waiting(const std::shared_ptr<void>& owner, Place& place) {
  std::lock_guard lock(mutex_);
  enlist_locked(waiting_of(place).idle, owner, place);
}

void OpenConnections::working(Place& place) {
  std::lock_guard lock(mutex_);
  delist_locked(place);
}

bool OpenConnections::shed_longest_waiting(Clock::time_point now) {
  Taken taken;
  {
    std::lock_guard lock(mutex_);
    bool later = false;
    taken = take_for_locked(waiting_, now, later);
    if (!taken.found) taken = take_for_locked(reserve_waiting_, now, later);
  }
  shed(taken);
  return taken.found;
}

void OpenConnections::shed_silent(const Place& place, Clock::time_point now) {
  Taken taken;
  {
    std::lock_guard lock(mutex_);
    List& silent = waiting_of(place).silent;
    if (!silent.empty() && now - silent.front().second->since >= grace) taken = take_locked(silent, true);
  }
  shed(taken);
}

std::size_t OpenConnections::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t OpenConnections::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::size_t connection_bound(std::size_t requested) {
  if (requested != 0) return requested;
  constexpr std::size_t fallback = 4096;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return fallback;
  // A descriptor limit of 1024 gives 512, 65536 gives the fallback, and 1 gives 1 because its half
  // rounds down to 0.
  return std::max<std::size_t>(1, std::min<std::size_t>(fallback, limit.rlim_cur / 2));
}

}  // namespace selatan::web
