// A cron-style scheduler in one time zone: jobs with five-field schedules, run in the background.
//
// Once started, a loop thread waits for the earliest next activation (next_activation.hpp). The wait is
// measured on the steady clock: the target instant is read against the scheduler's clock once, the time
// left becomes a steady-clock deadline, and a change of the wall clock during the wait neither shortens
// nor lengthens it. At the activation each due job starts on a new detached thread of its own, and the
// job's next activation is computed at once from the firing time (or from the clock, if that is already
// later), so runs are never serialised, skipped or queued, and a slow run overlaps the next one.
//
// stop() ends the activations at once (no run starts after it), interrupts no run and waits for none; its
// completion signal fires once every run in progress at the stop has returned. Runs share nothing with
// the scheduler object, so it may be destroyed (and the process may end) while runs are still going.
// The scheduler writes nothing to the console. It adds no containment around a run: an exception that
// escapes a job ends the process (std::terminate), so jobs report their own failures.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result/result.hpp"

namespace date {
class time_zone;
}

namespace selatan::cron {

class Scheduler {
 public:
  // The scheduler's idea of the current time; the system clock unless a test injects another.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using EntryId = int;
  // A job, told the activation it runs for: the instant the schedule names, whatever the clock read when it
  // fired.
  using Job = std::function<void(std::chrono::sys_seconds activation)>;

  // A scheduler in the zone, not running, without entries. The zone must not be null
  // (std::invalid_argument otherwise) and must outlive the scheduler.
  explicit Scheduler(const date::time_zone* zone, Clock clock = std::chrono::system_clock::now);
  // Stops the activations and ends the loop thread; never waits for runs.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job and gives its entry id (counting up from 1), or the schedule's fault (see Schedule::parse).
  // Allowed before and after start.
  Result<EntryId> add(std::string_view schedule, Job job);
  Result<EntryId> add(std::string_view schedule, std::function<void()> job);

  // Starts the loop on a background thread; marks the scheduler running before it returns.
  // Does nothing when already running. A stopped scheduler may be started again.
  void start();

  // Ends the activations; returns at once. The signal fires once every run in progress has returned
  // (at once when there is none). On a scheduler that is not running it changes nothing.
  std::shared_future<void> stop();

  bool running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::mutex control_;  // serialises start and the destructor around loop_
  std::thread loop_;
};

}  // namespace selatan::cron
