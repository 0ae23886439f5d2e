// A frozen database, for tests: every client backend of one test database stopped with
// SIGSTOP, and every new one as it appears, until the freeze ends, when all of them go on (SIGCONT). Only the
// backends of the test's own database are touched, never the server's other processes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/database.hpp"

namespace selatan::tests {

class Freeze {
 public:
  explicit Freeze(const FreshDatabase& db) : db_(db), looker_([this] { look(); }) {
    while (rounds_ < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Freeze() { end(); }
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;

  // Lets every stopped backend go on; later ones are left alone.
  void end() {
    if (!going_.exchange(false)) return;
    looker_.join();
    std::lock_guard hold(lock_);
    for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
  }
  std::size_t stopped() const {
    std::lock_guard hold(lock_);
    return stopped_.size();
  }

 private:
  void look() {
    while (going_) {
      // Asked from another database: the backend of an earlier look, still ending, is never taken for one of the
      // test's and stopped while it holds what every new session needs.
      std::istringstream pids(db_.sql("SELECT string_agg(pid::text, ' ') FROM pg_stat_activity WHERE datname = '" +
                                          db_.name() + "' AND backend_type = 'client backend'",
                                      true));
      for (pid_t pid; pids >> pid;) {
        std::lock_guard hold(lock_);
        if (stopped_.insert(pid).second) ::kill(pid, SIGSTOP);
      }
      ++rounds_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const FreshDatabase& db_;
  std::atomic<bool> going_{true};
  std::atomic<int> rounds_{0};
  mutable std::mutex lock_;
  std::set<pid_t> stopped_;
  std::thread looker_;
};

}  // namespace selatan::tests
