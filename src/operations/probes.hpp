// The probes a load balancer or an orchestrator asks: whether the process serves (/healthz) and whether it can
// serve requests that need the database (/readyz). Neither needs the access token.
#pragma once

#include <atomic>
#include <chrono>

#include "operations/broker_reach.hpp"
#include "platform/pg/thread_connections.hpp"
#include "platform/web/handler.hpp"

namespace selatan::operations {

class Probes {
 public:
  // The database check answers within `ready_limit` or counts as timed out. With `broker`, /readyz's body also
  // tells what its last look at the broker saw.
  Probes(pg::ThreadConnections& connections, std::chrono::milliseconds ready_limit,
         const BrokerReach* broker = nullptr)
      : connections_(&connections), ready_limit_(ready_limit), broker_(broker) {}

  // 200 {"status":"serving"}: the process reads requests and answers them.
  boost::asio::awaitable<web::Reply> healthz() const;
  // 200 when the database answers a trivial query within the limit, else 503; the body names each check and
  // its state ("ok", "failed" or "timed out"): {"ready":true,"checks":{"database":"ok"}}; with the broker's
  // reach, whatever it is, after them: {"ready":true,"checks":{"database":"ok"},"broker":"unreachable"}. Once the
  // service stops, 503 {"ready":false,"checks":{"service":"stopping"}} without asking the database.
  boost::asio::awaitable<web::Reply> readyz() const;

  // The service stops: from now on /readyz answers 503, so that load balancers send nothing new. Thread-safe.
  void stopping() { stopping_ = true; }

 private:
  pg::ThreadConnections* connections_;
  std::chrono::milliseconds ready_limit_;
  const BrokerReach* broker_;
  std::atomic<bool> stopping_{false};
};

}  // namespace selatan::operations
