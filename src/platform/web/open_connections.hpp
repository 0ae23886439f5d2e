// The server's open client connections: how many there are against the bound, and which of them wait on their
// client, longest first, so that at the bound (or when the process runs out of descriptors) the connection idle
// the longest makes room for a new client. Connections whose request is being served are never among them.
// Shedding makes no virtual call: when descriptors run out, a sanitizer cannot check one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace selatan::web {

class OpenConnections {
 public:
  // Where a connection stands among the open ones; owned by the connection. `shed` asks it to close: called
  // from any thread while the connection lives, it must hand the close over to the connection's own executor.
  // The rest is read and changed only by the registry, under its lock.
  struct Place {
    std::function<void()> shed;
    std::list<std::pair<std::weak_ptr<void>, Place*>>::iterator at;
    bool waiting = false;
  };

  explicit OpenConnections(std::size_t limit) : limit_(limit) {}

  // A new connection: true when it may be served. At the bound the longest-waiting connection is shed to make
  // room; false when every open connection is busy with a request, and the new one is to be closed at once.
  // While the connections shed close, the count may pass the bound by their number.
  bool admit();
  // An admitted connection has ended (called once for each, from its destructor).
  void leave(Place& place);
  // The connection (kept alive by `owner`) waits on its client from now on: it goes to the end of the list.
  void waiting(const std::shared_ptr<void>& owner, Place& place);
  // The connection works on a request (a handler runs or a reply is written): it is off the list.
  void working(Place& place);
  // Sheds the longest-waiting connection, when the process runs out of descriptors; false when none waits.
  bool shed_longest_waiting();

  std::size_t open() const;
  std::size_t limit() const { return limit_; }

 private:
  // The longest-waiting connection, taken off the list: its owner, null when none waits or it is ending already
  // (its slot frees all the same), and its place.
  struct Taken {
    bool found = false;
    std::shared_ptr<void> owner;
    Place* place = nullptr;
  };
  Taken take_front_locked();
  // Outside the lock: dropping the last reference to a connection ends it, which calls leave().
  static void shed(const Taken& taken);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::list<std::pair<std::weak_ptr<void>, Place*>> waiting_;
};

// The bound on open connections for a requested one: the request when it is not 0, else 4096 or half of the
// process's descriptor limit when that is lower (the rest stays for the database, the broker, the relay, files).
std::size_t connection_bound(std::size_t requested);

}  // namespace selatan::web
