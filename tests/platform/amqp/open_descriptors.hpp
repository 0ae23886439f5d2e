// The number of file descriptors this process holds: a publication that left a connection (or any
// socket) open would leave one more behind.
#pragma once

#include <filesystem>

namespace selatan::amqp::testing {

inline int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace selatan::amqp::testing
