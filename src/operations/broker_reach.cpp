// The broker's reach, looked at now and then.
#include "operations/broker_reach.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/amqp/reach.hpp"

namespace selatan::operations {
namespace {

// A look is short: an unreachable broker shows within a few seconds.
const amqp::Limits look_limits{.connect = std::chrono::seconds(3), .handshake = std::chrono::seconds(3)};

}  // namespace

// Holds what the detached looking thread and its BrokerReach share, so that either may outlive the
// other. The thread tries the broker without the lock, then takes m to store the outcome, call
// seen and wait for the next look. broker and every are set before the thread starts and not
// changed after, so they are read without m.
struct BrokerReach::Looks {
  amqp::Uri broker;
  std::chrono::milliseconds every;
  std::function<void(bool)> seen;  // under m, emptied when the owner goes
  std::atomic<State> state{State::unknown};
  std::mutex m;
  std::condition_variable woken;
  bool owner_gone = false;  // under m
};

BrokerReach::BrokerReach(amqp::Uri broker, std::chrono::milliseconds every, std::function<void(bool)> seen)
    : looks_(std::make_shared<Looks>()) {
  looks_->broker = std::move(broker);
  looks_->every = every;
  looks_->seen = std::move(seen);
}

// Since seen runs under m, it is not running and will not be called again once this returns. For
// the same reason seen must not destroy this object: it would wait for its own lock.
BrokerReach::~BrokerReach() {
  std::lock_guard lock(looks_->m);
  looks_->owner_gone = true;
  looks_->seen = nullptr;
  looks_->woken.notify_all();
}

BrokerReach::State BrokerReach::state() const { return looks_->state.load(); }

void BrokerReach::start() {
  std::thread([looks = looks_] {
    for (;;) {
      const bool reached = amqp::reach(looks->broker, look_limits).ok();
      std::unique_lock lock(looks->m);
      // The owner may have gone during the look, so this comes before the outcome is used.
      if (looks->owner_gone) return;
      looks->state = reached ? State::reachable : State::unreachable;
      if (looks->seen) looks->seen(reached);
      // Gives m up while waiting; the destructor's notify ends the wait at once instead of after
      // `every`.
      if (looks->woken.wait_for(lock, looks->every, [&] { return looks->owner_gone; })) return;
    }
  }).detach();
}

std::string_view BrokerReach::text(State state) {
  switch (state) {
    case State::reachable: return "ok";
    case State::unreachable: return "unreachable";
    case State::unknown: break;
  }
  return "unknown";
}

}  // namespace selatan::operations
