// The server's open client connections: how many there are against the bound, and which of them wait on their
// client, so that at the bound (or when the process runs out of descriptors) one of them makes room for a new
// client: first a connection that has never sent a byte in the `grace` since it came (the oldest first), then the
// one that has waited on its client the longest (kept alive between requests, or still sending its request).
// While a connection that never sent a byte is younger than `grace` (a client that has only just connected), a
// kept-alive one is not shed for it: the new client waits (in the system's queue of connections) until one ages.
// Connections whose request is being served are never shed. Past the bound, when every connection has a request
// being served, a few more are admitted into a reserve whose requests are answered only when they are for a vital
// route (the probes, the metrics). Shedding makes no virtual call: when descriptors run out, a sanitizer cannot
// check one.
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
  struct Place;

 private:
  using List = std::list<std::pair<std::weak_ptr<void>, Place*>>;

 public:
  // Where a connection stands among the open ones; owned by the connection. `shed` asks it to close: called
  // from any thread while the connection lives, it must hand the close over to the connection's own executor.
  // Its argument tells whether the connection was taken as one that had sent nothing yet: its bytes may have
  // come (and been read) between that and its close, and then it is no longer the one to close.
  // `reserved` is set by its admission; the rest is read and changed only by the registry, under its lock.
  struct Place {
    std::function<void(bool silent)> shed;
    bool reserved = false;
    List* list = nullptr;  // the list it waits in; null while it works on a request
    List::iterator at;
    std::chrono::steady_clock::time_point since;  // when it came, while it has sent nothing
  };

  // What a new connection may do.
  enum class Admission {
    served,    // everything: it counts against the bound
    reserved,  // past the bound: only requests for vital routes are served
    refused,   // nothing: it is to be closed at once
    later,     // not yet: ask again shortly (a connection that never sent a byte is still within its grace)
  };

  // Connections admitted past the bound, at most.
  static constexpr std::size_t reserve = 32;
  // How long a new connection may take to send its first bytes before it is the first to make room.
  static constexpr std::chrono::milliseconds grace{100};
  using Clock = std::chrono::steady_clock;

  explicit OpenConnections(std::size_t limit) : limit_(limit) {}

  // A new connection. At the bound a waiting connection is shed to make room (one that never sent a byte within
  // its grace first; later while such a one is within its grace); when every open connection has a request being
  // served, the new one goes to the reserve, where a waiting reserved connection is shed in the same order to
  // make room; refused when none waits there either. While the connections shed close, the counts may pass their
  // bounds by their number.
  Admission admit(Clock::time_point now = Clock::now());
  // An admitted connection has ended (called once for each, from its destructor).
  void leave(Place& place);
  // The connection (kept alive by `owner`) is new and its client has sent nothing yet: it goes to the end of
  // the list of such connections.
  void silent(const std::shared_ptr<void>& owner, Place& place, Clock::time_point now = Clock::now());
  // The connection waits on its client from now on: it goes to the end of the list of waiting connections.
  void waiting(const std::shared_ptr<void>& owner, Place& place);
  // The connection works on a request (a handler runs or a reply is written): it is off the lists.
  void working(Place& place);
  // Sheds a waiting connection in the same order, when the process runs out of descriptors; false when none
  // waits, or while the oldest that has sent nothing is within its grace (its bytes are likely on their way).
  bool shed_longest_waiting(Clock::time_point now = Clock::now());
  // Sheds the oldest connection that has never sent a byte, past its grace, among those admitted as `place` was,
  // in place of `place`, which was asked to make room but turned out to have a request by then.
  void shed_silent(const Place& place, Clock::time_point now = Clock::now());

  // Admitted connections open, within the bound, and in the reserve.
  std::size_t open() const;
  std::size_t reserved() const;
  std::size_t limit() const { return limit_; }

 private:
  // The waiting connections of one kind of admission.
  struct Waiting {
    List silent;  // have sent nothing yet, oldest first
    List idle;    // have sent a request before or are sending one, longest waiting first
  };
  // The connection to shed, taken off its list: its owner, null when it is ending already (its slot frees all
  // the same), its place, and whether it was taken from a silent list.
  struct Taken {
    bool found = false;
    std::shared_ptr<void> owner;
    Place* place = nullptr;
    bool silent = false;
  };
  // The connection to shed for a new one: a silent one past its grace, else (none silent) the longest waiting;
  // none, and `later` set, while the oldest silent one is within its grace.
  static Taken take_for_locked(Waiting& waiting, Clock::time_point now, bool& later);
  static Taken take_locked(List& list, bool silent);
  void enlist_locked(List& list, const std::shared_ptr<void>& owner, Place& place);
  static void delist_locked(Place& place);
  Waiting& waiting_of(const Place& place) { return place.reserved ? reserve_waiting_ : waiting_; }
  // Outside the lock: dropping the last reference to a connection ends it, which calls leave().
  static void shed(const Taken& taken);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t reserved_ = 0;
  Waiting waiting_;
  Waiting reserve_waiting_;
};

// The bound on open connections for a requested one: the request when it is not 0, else 4096 or half of the
// process's descriptor limit when that is lower (the rest stays for the database, the broker, the relay, files).
std::size_t connection_bound(std::size_t requested);

}  // namespace selatan::web
