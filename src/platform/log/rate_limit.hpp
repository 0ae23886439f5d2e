// A bound on how many lines of one kind are written: at most a number in each window of time (a window opens with
// the first line after the last one ended). The lines beyond it are left out and counted, and the count of a
// window that has ended is handed over once, with the next line allowed or when asked for, so that a burst costs
// a bounded number of lines and still says how large it was. Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace selatan::log {

class RateLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // per_window: lines allowed in each window (at least one).
  RateLimit(std::size_t per_window, std::chrono::steady_clock::duration window,
            Clock clock = [] { return std::chrono::steady_clock::now(); });

  struct Turn {
    bool write = false;          // the line may be written
    std::uint64_t left_out = 0;  // lines left out in windows that have ended, to be told of before this one
  };
  // A line that wants to be written now.
  Turn take();

  // The lines left out in windows that have ended and not yet handed over; 0 while their window still runs. Cheap
  // when nothing was left out.
  std::uint64_t ended_left_out();

 private:
  // Opens a new window when the current one has ended; the count of the ended one moves to told_.
  void roll(std::chrono::steady_clock::time_point now);

  const std::size_t per_window_;
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  std::mutex mutex_;
  bool open_ = false;                               // a window has opened
  std::chrono::steady_clock::time_point opened_{};  // ...at this instant
  std::size_t written_ = 0;                         // lines allowed in it
  std::uint64_t left_out_ = 0;                      // lines left out in it
  std::uint64_t ended_ = 0;                         // left out in windows that ended, not yet handed over
  std::atomic<bool> any_left_out_{false};           // left_out_ or ended_ is not 0
};

}  // namespace selatan::log
