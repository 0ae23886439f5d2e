// A consumer that drains queues of the broker into memory, as the services downstream of the consumer writes do:
// each queue declared with the publications' flags and consumed without acknowledgements, again after every loss of
// its connection (a broker stopped and started again), until it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/amqp/uri.hpp"

namespace selatan::amqp::testing {

class QueueDrain {
 public:
  QueueDrain(Uri broker, std::vector<std::string> queues);
  ~QueueDrain();
  QueueDrain(const QueueDrain&) = delete;
  QueueDrain& operator=(const QueueDrain&) = delete;

  // Waits (at most `limit`) until it consumes every queue; false when it does not within the limit.
  bool consuming(std::chrono::milliseconds limit) const;
  // Waits (at most `limit`) until it consumes and nothing came for `quiet`.
  bool settled(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const;
  // The bodies taken from the queue so far, in order.
  std::vector<std::string> taken(const std::string& queue) const;

 private:
  void run();
  // One connection's life: declare, consume, take until it is lost or the drain stops.
  void drain_once();

  Uri broker_;
  std::vector<std::string> queues_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> taken_;
  std::chrono::steady_clock::time_point last_{std::chrono::steady_clock::now()};
  std::atomic<bool> consuming_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace selatan::amqp::testing
