// Counting open connections and shedding the longest-idle one.
#include "platform/web/open_connections.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace selatan::web {

std::shared_ptr<OpenConnections::Member> OpenConnections::take_front_locked(bool& found) {
  found = false;
  if (waiting_.empty()) return nullptr;
  found = true;
  auto [member, place] = waiting_.front();
  place->waiting = false;
  waiting_.pop_front();
  return member.lock();  // null when the connection is ending already: its slot frees all the same
}

bool OpenConnections::admit() {
  std::shared_ptr<Member> shed;
  {
    std::lock_guard lock(mutex_);
    if (open_ >= limit_) {
      bool found = false;
      shed = take_front_locked(found);
      if (!found) return false;
    }
    ++open_;
  }
  if (shed) shed->shed();  // outside the lock: dropping the last reference ends the connection, which calls leave()
  return true;
}

void OpenConnections::leave(Place& place) {
  std::lock_guard lock(mutex_);
  if (place.waiting) waiting_.erase(place.at);
  place.waiting = false;
  --open_;
}

void OpenConnections::waiting(const std::shared_ptr<Member>& member, Place& place) {
  std::lock_guard lock(mutex_);
  if (place.waiting) waiting_.erase(place.at);
  place.at = waiting_.emplace(waiting_.end(), member, &place);
  place.waiting = true;
}

void OpenConnections::working(Place& place) {
  std::lock_guard lock(mutex_);
  if (place.waiting) waiting_.erase(place.at);
  place.waiting = false;
}

bool OpenConnections::shed_longest_waiting() {
  std::shared_ptr<Member> shed;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    shed = take_front_locked(found);
  }
  if (shed) shed->shed();
  return found;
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
  return std::max<std::size_t>(1, std::min<std::size_t>(fallback, limit.rlim_cur / 2));
}

}  // namespace selatan::web
