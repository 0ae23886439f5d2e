// How much of a database's connections is in use, summed over the sets of every I/O thread: each set adds what
// changes of its own, so the sums may be read from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace selatan::pg {

struct UsageGauges {
  std::atomic<int64_t> open{0};     // connections open or opening
  std::atomic<int64_t> busy{0};     // of those, the ones with queries in flight
  std::atomic<int64_t> queries{0};  // queries sent or waiting to be sent
};

}  // namespace selatan::pg
