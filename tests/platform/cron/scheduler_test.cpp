// The scheduler loop with real threads and real waits, driven by injected clocks so that an activation
// comes within a fraction of a second. Time bounds here are hang guards only.
#include "platform/cron/scheduler.hpp"

#include "platform/cron/instants.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace selatan::cron {
namespace {

// Adds a job that the test relies on.
void must_add(Scheduler& scheduler, std::string_view schedule, std::function<void()> job) {
  ASSERT_TRUE(scheduler.add(schedule, std::move(job)).ok()) << schedule;
}

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::instant;

constexpr auto hang_guard = 10s;

const date::time_zone* jakarta() { return date::locate_zone("Asia/Jakarta"); }

// A clock that reads `start` when made and then advances with real time.
Scheduler::Clock running_from(system_clock::time_point start) {
  const auto made = steady_clock::now();
  return [start, made] {
    return start + std::chrono::duration_cast<system_clock::duration>(steady_clock::now() - made);
  };
}

// A clock whose every reading is one minute later than the one before: any schedule of "* * * * *" is then
// always a fraction of a second (60 s minus the step) away from its next activation.
Scheduler::Clock minute_steps_from(system_clock::time_point start) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [start, calls] { return start + std::chrono::minutes(calls->fetch_add(1)); };
}

// What the runs of a test job saw; shared with the runs so it outlives whatever they outlive.
struct Runs {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int alive = 0;
  int most_alive = 0;
  bool gate_open = false;
  bool gate_timed_out = false;
  std::vector<system_clock::time_point> seen;

  // Called first thing in a run.
  void enter(system_clock::time_point now = {}) {
    std::lock_guard lock(mutex);
    ++started;
    most_alive = std::max(most_alive, ++alive);
    seen.push_back(now);
    changed.notify_all();
  }
  void leave() {
    std::lock_guard lock(mutex);
    --alive;
    changed.notify_all();
  }
  // Blocks the run until the test opens the gate (or the hang guard passes).
  void wait_gate() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, hang_guard, [&] { return gate_open; })) gate_timed_out = true;
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, hang_guard, [&] { return started >= n; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return started;
  }
};

TEST(Scheduler, FirstRunComesAtTheScheduledWallTime) {
  // Sunday 2024-05-05, 0.3 s before 21:00 in Jakarta.
  const auto clock = running_from(instant("2024-05-05 20:59:59.700 +0700"));
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler(jakarta(), clock);
  ASSERT_TRUE(scheduler.add("0 21 * * 1-7", [runs, clock] {
                         runs->enter(clock());
                         runs->leave();
                       }).ok());
  scheduler.start();
  ASSERT_TRUE(runs->wait_started(1));
  scheduler.stop().wait();
  std::lock_guard lock(runs->mutex);
  EXPECT_GE(runs->seen.at(0), instant("2024-05-05 14:00:00.000 +0000")) << "fired before 21:00 in Jakarta";
  EXPECT_LT(runs->seen.at(0), instant("2024-05-05 14:00:00.000 +0000") + hang_guard);
}

// Clocks that disagree by most of a second fire at different moments but tell their jobs the same activation:
// the instant the schedule names, not the clock's reading.
TEST(Scheduler, AJobIsToldTheActivationItRunsFor) {
  std::mutex mutex;
  std::vector<std::chrono::sys_seconds> told;
  std::vector<std::unique_ptr<Scheduler>> schedulers;
  for (const char* start : {"2024-05-05 20:59:59.900 +0700", "2024-05-05 20:59:59.200 +0700"}) {
    schedulers.push_back(std::make_unique<Scheduler>(jakarta(), running_from(instant(start))));
    ASSERT_TRUE(schedulers.back()
                    ->add("0 21 * * *",
                          Scheduler::Job([&](std::chrono::sys_seconds activation) {
                            std::lock_guard lock(mutex);
                            told.push_back(activation);
                          }))
                    .ok());
    schedulers.back()->start();
  }
  const auto until = steady_clock::now() + hang_guard;
  while (steady_clock::now() < until) {
    {
      std::lock_guard lock(mutex);
      if (told.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  for (auto& s : schedulers) s->stop().wait();
  const auto nine_pm = std::chrono::floor<std::chrono::seconds>(instant("2024-05-05 21:00:00.000 +0700"));
  EXPECT_EQ(told, std::vector<std::chrono::sys_seconds>(2, nine_pm));
}

TEST(Scheduler, ASlowRunOverlapsTheNextOne) {
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler(jakarta(), minute_steps_from(instant("2024-05-05 20:59:59.800 +0700")));
  must_add(scheduler, "* * * * *", [runs] {
    runs->enter();
    runs->wait_started(2);  // the first run is still going when the second starts
    runs->leave();
  });
  scheduler.start();
  ASSERT_TRUE(runs->wait_started(2));
  auto done = scheduler.stop();
  ASSERT_EQ(done.wait_for(hang_guard), std::future_status::ready);
  std::lock_guard lock(runs->mutex);
  EXPECT_GE(runs->most_alive, 2);
  EXPECT_EQ(runs->alive, 0);
}

TEST(Scheduler, StopEndsActivationsAndDoesNotWaitForRuns) {
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler(jakarta(), minute_steps_from(instant("2024-05-05 20:59:59.800 +0700")));
  must_add(scheduler, "* * * * *", [runs] {
    runs->enter();
    runs->wait_gate();
    runs->leave();
  });
  scheduler.start();
  EXPECT_TRUE(scheduler.running());
  ASSERT_TRUE(runs->wait_started(1));

  auto done = scheduler.stop();
  EXPECT_FALSE(scheduler.running());
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the signal fired while a run was still going";
  runs->open_gate();
  ASSERT_EQ(done.wait_for(hang_guard), std::future_status::ready);
  {
    std::lock_guard lock(runs->mutex);
    EXPECT_FALSE(runs->gate_timed_out) << "stop waited for the run";
    EXPECT_EQ(runs->alive, 0) << "the signal fired before every run had returned";
  }

  // Every run activated before the stop has returned; without the stop a new one would come every ~0.2 s.
  const int before = runs->count();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(runs->count(), before);
}

TEST(Scheduler, StopFromInsideARunReturnsAtOnce) {
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler(jakarta(), running_from(instant("2024-05-05 20:59:59.800 +0700")));
  std::promise<std::shared_future<void>> from_run;
  must_add(scheduler, "0 21 * * *", [&scheduler, &from_run] { from_run.set_value(scheduler.stop()); });
  scheduler.start();
  auto got = from_run.get_future();
  ASSERT_EQ(got.wait_for(hang_guard), std::future_status::ready);
  EXPECT_FALSE(scheduler.running());
  EXPECT_EQ(got.get().wait_for(hang_guard), std::future_status::ready);
}

TEST(Scheduler, StopBeforeStartDoesNothing) {
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler(jakarta(), running_from(instant("2024-05-05 20:59:59.800 +0700")));
  must_add(scheduler, "0 21 * * *", [runs] {
    runs->enter();
    runs->leave();
  });
  auto done = scheduler.stop();
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(scheduler.running());

  scheduler.start();
  EXPECT_TRUE(runs->wait_started(1)) << "the early stop kept the scheduler from running";
  scheduler.stop().wait();
}

TEST(Scheduler, DestroyedWhileARunGoesOn) {
  auto runs = std::make_shared<Runs>();
  auto returned = std::make_shared<std::promise<void>>();
  auto scheduler = std::make_unique<Scheduler>(jakarta(), running_from(instant("2024-05-05 20:59:59.800 +0700")));
  must_add(*scheduler, "0 21 * * *", [runs, returned] {
    runs->enter();
    runs->wait_gate();
    runs->leave();
    returned->set_value();
  });
  scheduler->start();
  ASSERT_TRUE(runs->wait_started(1));
  scheduler.reset();
  runs->open_gate();
  ASSERT_EQ(returned->get_future().wait_for(hang_guard), std::future_status::ready);
  std::lock_guard lock(runs->mutex);
  EXPECT_FALSE(runs->gate_timed_out) << "destruction waited for the run";
}

TEST(Scheduler, AWallClockChangeDuringTheWaitDoesNotMoveTheActivation) {
  // The first reading is 0.3 s before 21:00; every later one is an hour earlier. The wait was measured
  // from the first reading, so the run still comes 0.3 s after the start.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto first = instant("2024-05-05 20:59:59.700 +0700");
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler(jakarta(), [calls, first] { return calls->fetch_add(1) == 0 ? first : first - 1h; });
  must_add(scheduler, "0 21 * * *", [runs] {
    runs->enter();
    runs->leave();
  });
  scheduler.start();
  EXPECT_TRUE(runs->wait_started(1));
  scheduler.stop().wait();
}

TEST(Scheduler, AddGivesAnIdOrTheScheduleFault) {
  Scheduler scheduler(jakarta());
  auto bad = scheduler.add("0 25 * * *", [] {});
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), R"(bad schedule "0 25 * * *": hour 25 is out of range 0-23)");
  auto first = scheduler.add("0 21 * * 1-7", [] {});
  auto second = scheduler.add("*/5 * * * *", [] {});
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 2);
  EXPECT_THROW(Scheduler(nullptr), std::invalid_argument);
}

TEST(Scheduler, AJobAddedWhileTheLoopWaitsIsScheduled) {
  auto runs = std::make_shared<Runs>();
  // The loop reads the clock while planning, under its lock; once the clock has been read, an add can only
  // come after the plan for the first job is made and the loop waits for it (about 6 hours away).
  auto read = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  const auto clock = running_from(instant("2024-05-05 20:59:59.700 +0700"));
  Scheduler scheduler(jakarta(), [clock, read, once] {
    std::call_once(*once, [&] { read->set_value(); });
    return clock();
  });
  must_add(scheduler, "0 3 * * *", [runs] {
    runs->enter();
    runs->leave();
  });
  scheduler.start();
  ASSERT_EQ(read->get_future().wait_for(hang_guard), std::future_status::ready);
  must_add(scheduler, "0 21 * * *", [runs] {
    runs->enter();
    runs->leave();
  });
  EXPECT_TRUE(runs->wait_started(1));
  scheduler.stop().wait();
}

}  // namespace
}  // namespace selatan::cron
