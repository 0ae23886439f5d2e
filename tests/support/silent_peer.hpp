// A TCP listener on loopback that accepts every connection and never sends a byte: a frozen broker (or any peer
// that hangs) for the service to wait on. It counts the connections it accepted and holds them open until its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace selatan::tests {

class SilentPeer {
 public:
  SilentPeer();  // listens on 127.0.0.1 at a port the system picks; throws when it cannot
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  uint16_t port() const { return port_; }
  // An AMQP_URL that points the service at this peer.
  std::string amqp_url() const;
  int accepted() const { return accepted_.load(); }
  // Waits up to 10 s for `count` accepted connections; whether they came.
  bool wait_accepted(int count) const;

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace selatan::tests
