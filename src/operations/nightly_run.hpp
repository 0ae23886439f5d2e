// A nightly greeting run of this instance, as the metrics show it: what main hands over once a run has ended.
#pragma once

#include <chrono>

namespace selatan::operations {

struct NightlyRun {
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::duration took{};
  int sent = 0;       // greetings mailed
  int failed = 0;     // greetings that could not be mailed
  bool read = true;   // the consumers could be read at all
};

}  // namespace selatan::operations
