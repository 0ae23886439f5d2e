// The replies each I/O thread sent, by route template, method and status, with their latency: each thread keeps
// its own tallies, so counting a reply takes only the thread's own lock, never one that another serving thread
// takes, and touches no line of memory that the other threads write. A scrape adds the threads' tallies up.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace selatan::operations {

class RequestTallies {
 public:
  // The latency buckets' upper bounds, in seconds (a reply lands in the first bound it does not exceed).
  static constexpr std::array<double, 14> bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1,     2.5,  5,     10};

  // Identifies a series by the addresses of its texts: the router's route patterns and a fixed list of methods,
  // never a request's own bytes, so that there are as many series as templates, methods and statuses.
  struct Key {
    const char* route;
    const char* method;
    int status;
    bool operator==(const Key&) const = default;
  };
  struct Tally {
    std::uint64_t count = 0;
    std::array<std::uint64_t, bounds.size() + 1> buckets{};  // per bucket, not cumulative; the last is +Inf
    double seconds = 0;                                       // their sum
  };

  RequestTallies();

  // One reply, counted on the thread that sent it.
  void add(const Key& key, double seconds);
  // Every series' tally since the start, the threads' added together.
  std::vector<std::pair<Key, Tally>> totals() const;

 private:
  // A cache line of its own: the two I/O threads' shards never share one.
  struct alignas(64) Shard {
    std::thread::id thread;
    mutable std::mutex mutex;
    std::vector<std::pair<Key, Tally>> series;
  };
  Shard& shard_here();

  const std::uint64_t id_;  // tells this object's shards from those of another in the threads' caches
  mutable std::mutex shards_mutex_;
  std::deque<Shard> shards_;  // one per thread that counted; the deque keeps their addresses
};

}  // namespace selatan::operations
