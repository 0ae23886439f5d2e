// The line rate bound under a clock the test moves: which lines are allowed, and that every line left out is
// handed over exactly once, with the next allowed line or when asked for after its window ended.
#include "platform/log/rate_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace selatan;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

// One step of a scenario: at that many ms after the start, a line wants out (take) or the count of ended windows
// is asked for (ask); what the limit answers.
struct Step {
  int at_ms;
  enum { take, ask } action;
  bool write;              // for take
  std::uint64_t left_out;  // take: told before the line; ask: handed over
};

struct Scenario {
  const char* name;
  std::size_t per_window;
  std::vector<Step> steps;
};

}  // namespace

TEST(RateLimit, AllowsSoManyLinesAWindowAndHandsOverWhatItLeftOutOnce) {
  const Scenario scenarios[] = {
      {"a burst: the first three go, the rest are told of once their window has ended",
       3,
       {{0, Step::take, true, 0}, {0, Step::take, true, 0}, {1, Step::take, true, 0}, {2, Step::take, false, 0},
        {3, Step::take, false, 0}, {500, Step::ask, false, 0}, {999, Step::ask, false, 0},
        {1000, Step::ask, false, 2}, {1001, Step::ask, false, 0}, {5000, Step::ask, false, 0}}},
      {"the count of an ended window comes with the next line, and only there",
       1,
       {{0, Step::take, true, 0}, {10, Step::take, false, 0}, {20, Step::take, false, 0}, {3000, Step::take, true, 2},
        {3001, Step::ask, false, 0}, {4000, Step::ask, false, 0}}},
      {"a window opens with the first line after the last one ended, not on a fixed beat",
       2,
       {{0, Step::take, true, 0}, {900, Step::take, true, 0}, {950, Step::take, false, 0},
        {1000, Step::take, true, 1}, {1500, Step::take, true, 0}, {1900, Step::take, false, 0},
        {1999, Step::ask, false, 0}, {2000, Step::ask, false, 1}, {2700, Step::take, true, 0},
        {3600, Step::take, true, 0}, {3650, Step::take, false, 0}, {3699, Step::ask, false, 0},
        {3700, Step::take, true, 1}}},
      {"a limit of none allows one a window", 0, {{0, Step::take, true, 0}, {1, Step::take, false, 0},
                                                 {1000, Step::take, true, 1}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const auto start = steady_clock::now();
    steady_clock::time_point now = start;
    log::RateLimit limit(s.per_window, 1s, [&now] { return now; });
    for (const Step& step : s.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms");
      now = start + std::chrono::milliseconds(step.at_ms);
      if (step.action == Step::take) {
        const auto turn = limit.take();
        EXPECT_EQ(turn.write, step.write);
        EXPECT_EQ(turn.left_out, step.left_out);
      } else {
        EXPECT_EQ(limit.ended_left_out(), step.left_out);
      }
    }
  }
}

// Threads that take at once within one window: exactly the limit is allowed, and every other line is counted.
TEST(RateLimit, ThreadsTakingAtOnceShareOneBound) {
  std::atomic<int> ms{0};
  const auto start = steady_clock::now();
  log::RateLimit limit(10, 1s, [&] { return start + std::chrono::milliseconds(ms.load()); });
  constexpr int threads = 4, per_thread = 5'000;
  std::atomic<std::uint64_t> written{0}, told{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < threads; ++t)
    takers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        const auto turn = limit.take();
        written += turn.write;
        told += turn.left_out;
      }
    });
  for (auto& t : takers) t.join();
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(told, 0u);
  ms = 1000;
  EXPECT_EQ(limit.ended_left_out(), threads * per_thread - 10u);
  EXPECT_EQ(limit.ended_left_out(), 0u);
}
