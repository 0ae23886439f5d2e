// The scheduler's loop thread, its runs and its stop.
#include "platform/cron/scheduler.hpp"

#include "platform/cron/next_activation.hpp"
#include "platform/cron/schedule.hpp"

#include <date/tz.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace selatan::cron {
namespace {

using std::chrono::steady_clock;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

// Held by every run started before a stop; the last holder to let go fires the stop's signal.
struct Completion {
  std::promise<void> promise;
  std::shared_future<void> signal = promise.get_future().share();
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { promise.set_value(); }
};

struct Entry {
  Scheduler::EntryId id;
  Schedule schedule;
  std::shared_ptr<const Scheduler::Job> job;
  std::optional<sys_seconds> next;
  bool planned = false;  // next has been computed since the loop started
};

}  // namespace

struct Scheduler::State {
  const date::time_zone* zone;
  Clock clock;

  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;
  std::uint64_t generation = 0;  // bumped by every start and stop; a loop of an older one ends
  bool unplanned = false;        // entries were added while running
  std::vector<Entry> entries;
  EntryId last_id = 0;
  std::shared_ptr<Completion> completion = std::make_shared<Completion>();

  void loop(std::uint64_t my_generation);
  void launch(const Entry& entry, sys_seconds activation);
};

void Scheduler::State::launch(const Entry& entry, sys_seconds activation) {
  try {
    std::thread([job = entry.job, activation, token = completion]() mutable {
      (*job)(activation);
      token.reset();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be made: this activation is lost; the next one is planned as usual.
  }
}

void Scheduler::State::loop(std::uint64_t my_generation) {
  std::unique_lock lock(mutex);
  std::optional<sys_seconds> target;
  steady_clock::time_point deadline;

  // Sets the wait for the earliest planned activation, measured from the clock's reading now. A wait
  // already set for the same activation is kept as it is.
  const auto plan = [&](system_clock::time_point now) {
    const auto previous = std::exchange(target, std::nullopt);
    for (const Entry& e : entries)
      if (e.next && (!target || *e.next < *target)) target = e.next;
    if (target && target != previous)
      deadline = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(*target - now);
  };

  for (Entry& e : entries) e.planned = false;
  unplanned = !entries.empty();
  while (running && generation == my_generation) {
    if (unplanned) {
      const auto now = clock();
      for (Entry& e : entries) {
        if (e.planned) continue;
        e.next = next_activation(e.schedule, *zone, now);
        e.planned = true;
      }
      unplanned = false;
      plan(now);
    }
    if (!target) {
      wake.wait(lock);
      continue;
    }
    if (steady_clock::now() < deadline) {
      wake.wait_until(lock, deadline);
      continue;
    }
    // The activation is due: start its runs, then plan the next from the firing time.
    const sys_seconds fired = *target;
    std::vector<Entry*> due;
    for (Entry& e : entries)
      if (e.next == fired) due.push_back(&e);
    for (Entry* e : due) launch(*e, fired);
    // A clock already past the firing time (the machine was stalled) moves the search on, so missed
    // activations are not made up in a burst.
    const auto now = clock();
    const auto from = std::max<system_clock::time_point>(fired, now);
    for (Entry* e : due) e->next = next_activation(e->schedule, *zone, from);
    plan(now);
  }
}

Scheduler::Scheduler(const date::time_zone* zone, Clock clock) : state_(std::make_shared<State>()) {
  if (!zone) throw std::invalid_argument("the scheduler needs a time zone");
  if (!clock) throw std::invalid_argument("the scheduler needs a clock");
  state_->zone = zone;
  state_->clock = std::move(clock);
}

Scheduler::~Scheduler() {
  stop();
  std::lock_guard control(control_);
  if (loop_.joinable()) loop_.join();
}

Result<Scheduler::EntryId> Scheduler::add(std::string_view schedule, std::function<void()> job) {
  return add(schedule, Job([job = std::move(job)](sys_seconds) { job(); }));
}

Result<Scheduler::EntryId> Scheduler::add(std::string_view schedule, Job job) {
  auto parsed = Schedule::parse(schedule);
  if (!parsed) return fail(parsed.error());
  std::lock_guard lock(state_->mutex);
  const EntryId id = ++state_->last_id;
  state_->entries.push_back(
      Entry{id, std::move(*parsed), std::make_shared<const Job>(std::move(job)), std::nullopt, false});
  if (state_->running) {
    state_->unplanned = true;
    state_->wake.notify_all();
  }
  return id;
}

void Scheduler::start() {
  std::lock_guard control(control_);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return;
    state_->running = true;
    generation = ++state_->generation;
  }
  // A loop left from an earlier start has seen the stop and is ending.
  if (loop_.joinable()) loop_.join();
  try {
    loop_ = std::thread([state = state_, generation] { state->loop(generation); });
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    throw;
  }
}

std::shared_future<void> Scheduler::stop() {
  std::shared_ptr<Completion> in_progress;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) {
      state_->running = false;
      ++state_->generation;
      state_->wake.notify_all();
    }
    in_progress = std::exchange(state_->completion, std::make_shared<Completion>());
  }
  std::shared_future<void> signal = in_progress->signal;
  in_progress.reset();  // fires the signal here when no run holds it
  return signal;
}

bool Scheduler::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace selatan::cron
