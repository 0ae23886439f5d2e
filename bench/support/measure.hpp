// Measuring for benchmarks: wall time of a piece of work, and its peak memory in a child process of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace selatan::bench {

struct Measured {
  double seconds = 0;        // wall time of the work
  long peak_growth_kib = 0;  // peak resident memory of the child above what it held before the work
};

// Runs setup then the work in a forked child (so its peak memory is its own) and reports both figures for the
// work alone.
Measured in_child(const std::function<void()>& setup, const std::function<void()>& work);

// The best (lowest) time of `rounds` runs, each in a child; the highest peak.
Measured best_of(int rounds, const std::function<void()>& setup, const std::function<void()>& work);

std::string env_or(const char* name, const char* fallback);

}  // namespace selatan::bench
