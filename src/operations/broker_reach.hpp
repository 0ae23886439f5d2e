// Whether the broker can be reached, as /readyz's body and the gauge selatan_broker_reachable show it. The
// readiness stays on the database alone: reads and the other writes go on without the broker. A thread of its
// own reaches the broker (a connection opened with the AMQP handshake and closed again) at once, then every
// `every`, keeping the last outcome. That thread is never waited for: a look at a broker that does not answer
// may take seconds, and the process's stop does not wait for it (once this object is gone, the look's outcome
// goes nowhere).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/amqp/uri.hpp"

namespace selatan::operations {

class BrokerReach {
 public:
  enum class State { unknown, reachable, unreachable };

  // seen(reached) is called on the looking thread after every look.
  BrokerReach(amqp::Uri broker, std::chrono::milliseconds every, std::function<void(bool reached)> seen);
  ~BrokerReach();
  BrokerReach(const BrokerReach&) = delete;
  BrokerReach& operator=(const BrokerReach&) = delete;

  // Starts looking; until the first look ends the state is unknown.
  void start();
  State state() const;
  // "ok", "unreachable" or "unknown".
  static std::string_view text(State state);

 private:
  struct Looks;  // what the looking thread shares with this object, kept by both
  std::shared_ptr<Looks> looks_;
};

}  // namespace selatan::operations
