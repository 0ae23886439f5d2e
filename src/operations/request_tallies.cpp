// The replies counted per thread.
#include "operations/request_tallies.hpp"

#include <algorithm>
#include <atomic>

namespace selatan::operations {
namespace {

// Ids are handed out once and never reused, so a thread's cache left over from a destroyed object
// cannot match a later one, even at the same address.
std::atomic<std::uint64_t> next_id{1};

// The shard the thread last counted into, and whose it is.
struct ShardCache {
  // 0 belongs to no object, since ids start at 1.
  std::uint64_t owner = 0;
  // Untyped because Shard is private to RequestTallies.
  void* shard = nullptr;
};
thread_local ShardCache cache;

}  // namespace

RequestTallies::RequestTallies() : id_(next_id.fetch_add(1)) {}

// Only a thread's first call, or one after it counted into another object, takes shards_mutex_ and
// searches. That lock is released before add() takes the shard's own.
RequestTallies::Shard& RequestTallies::shard_here() {
  if (cache.owner == id_) return *static_cast<Shard*>(cache.shard);
  const auto here = std::this_thread::get_id();
  std::lock_guard lock(shards_mutex_);
  auto found = std::find_if(shards_.begin(), shards_.end(), [&](const Shard& s) { return s.thread == here; });
  Shard& shard = found != shards_.end() ? *found : shards_.emplace_back();
  shard.thread = here;
  cache = {id_, &shard};
  return shard;
}

void RequestTallies::add(const Key& key, double seconds) {
  Shard& shard = shard_here();
  // The first bound not below the value: 0.003 s and exactly 0.005 s both give index 3, while 12 s
  // lies past every bound and gives 14, the +Inf bucket.
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  std::lock_guard lock(shard.mutex);
  auto at = std::find_if(shard.series.begin(), shard.series.end(), [&](const auto& s) { return s.first == key; });
  Tally& tally = at != shard.series.end() ? at->second : shard.series.emplace_back(key, Tally{}).second;
  ++tally.count;
  ++tally.buckets[bucket];
  tally.seconds += seconds;
}

std::vector<std::pair<RequestTallies::Key, RequestTallies::Tally>> RequestTallies::totals() const {
  std::vector<std::pair<Key, Tally>> totals;
  std::lock_guard lock(shards_mutex_);
  for (const Shard& shard : shards_) {
    // Held for one shard at a time, so a serving thread waits at most while its own series are
    // added.
    std::lock_guard shard_lock(shard.mutex);
    for (const auto& series : shard.series) {
      const auto& [key, tally] = series;
      auto at = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == series.first; });
      Tally& total = at != totals.end() ? at->second : totals.emplace_back(key, Tally{}).second;
      total.count += tally.count;
      for (std::size_t i = 0; i < tally.buckets.size(); ++i) total.buckets[i] += tally.buckets[i];
      total.seconds += tally.seconds;
    }
  }
  return totals;
}

}  // namespace selatan::operations
