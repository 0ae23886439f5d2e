// The reply memory budget: which handlers start at once and which wait, when the waiting ones start, and which
// stalled replies are cut to make room for them.
#include "platform/web/reply_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/asio/asio.hpp"
#include "platform/web/router.hpp"

using namespace selatan::web;

namespace {

constexpr std::size_t KiB = 1024;

// Handlers admitted by one budget on one loop; each records its hold once it starts.
struct Admitted {
  boost::asio::io_context loop{1};
  ReplyBudget budget{1024 * KiB};
  Route listing, other, by_id;
  std::vector<std::optional<ReplyBudget::Hold>> holds;

  // Admits a handler of the route and gives its index.
  std::size_t admit(const Route& route) {
    holds.emplace_back();
    const std::size_t i = holds.size() - 1;
    budget.admit(&route, loop.get_executor(), [this, i](ReplyBudget::Hold hold) { holds[i] = hold; });
    loop.poll();
    loop.restart();
    return i;
  }
  bool started(std::size_t i) {
    loop.poll();
    loop.restart();
    return holds[i].has_value();
  }
  // The handler's reply is built at that size and then written.
  void built(std::size_t i, std::size_t bytes) { budget.built(*holds[i], bytes); }
  void written(std::size_t i) { budget.release(*holds[i]); }
};

}  // namespace

TEST(ReplyBudget, RunsOneHandlerOfARouteWhoseReplySizeIsUnknown) {
  Admitted a;
  const auto first = a.admit(a.listing), second = a.admit(a.listing), elsewhere = a.admit(a.other);
  EXPECT_TRUE(a.started(first));
  EXPECT_FALSE(a.started(second));
  EXPECT_TRUE(a.started(elsewhere));  // another route probes its own size
  a.built(first, 10 * KiB);
  EXPECT_TRUE(a.started(second));
  EXPECT_EQ(a.budget.held(), 20 * KiB);  // the first reply's own bytes and the second's expected ones
}

TEST(ReplyBudget, LargeRepliesWaitForRoomInOrderWhileSmallOnesNeverWait) {
  Admitted a;
  // Learn the sizes: listings 600 KiB, reads by id 1 KiB.
  auto probe = a.admit(a.listing);
  a.built(probe, 600 * KiB);
  a.written(probe);
  probe = a.admit(a.by_id);
  a.built(probe, 1 * KiB);
  a.written(probe);
  ASSERT_EQ(a.budget.held(), 0u);

  const auto first = a.admit(a.listing), second = a.admit(a.listing);
  EXPECT_TRUE(a.started(first));
  EXPECT_FALSE(a.started(second));  // 1200 KiB would not fit in 1024
  const auto read = a.admit(a.by_id);
  EXPECT_TRUE(a.started(read));  // small: never waits
  a.built(first, 600 * KiB);
  EXPECT_FALSE(a.started(second));  // still held until it has been written
  a.written(first);
  EXPECT_TRUE(a.started(second));
}

TEST(ReplyBudget, StartsAReplyLargerThanTheWholeBudgetOnceNothingIsHeld) {
  Admitted a;
  auto probe = a.admit(a.listing);
  a.built(probe, 4096 * KiB);
  EXPECT_EQ(a.budget.held(), 4096 * KiB);
  const auto next = a.admit(a.listing);
  EXPECT_FALSE(a.started(next));
  a.written(probe);
  EXPECT_TRUE(a.started(next));  // alone, though larger than the budget
  a.built(next, 4096 * KiB);
  a.written(next);
  EXPECT_EQ(a.budget.held(), 0u);
}

// Small replies held (a client that pipelines reads and does not take their replies, say) keep a reply larger
// than the budget waiting only while they fill more than half of it.
TEST(ReplyBudget, StartsAReplyLargerThanTheWholeBudgetOnceHalfOfItIsFree) {
  Admitted a;
  auto probe = a.admit(a.listing);
  a.built(probe, 4096 * KiB);
  a.written(probe);
  std::vector<std::size_t> reads;
  for (int i = 0; i < 9; ++i) {
    reads.push_back(a.admit(a.by_id));
    a.built(reads.back(), 60 * KiB);
  }
  const auto large = a.admit(a.listing);
  EXPECT_FALSE(a.started(large));  // 540 KiB held: less than half of 1024 KiB is free
  a.written(reads[0]);
  EXPECT_TRUE(a.started(large));   // 480 KiB held
}

TEST(ReplyBudget, LetsTheOthersOfAnUnknownRouteGoWhenItsFirstHandlerTakesTooLong) {
  Admitted a;
  const auto slow = a.admit(a.listing), next = a.admit(a.listing);
  EXPECT_TRUE(a.started(slow));
  EXPECT_FALSE(a.started(next));
  a.loop.run_for(ReplyBudget::probe_patience + std::chrono::milliseconds(200));
  EXPECT_TRUE(a.started(next));
}

// A reply whose client has stopped reading is cut for room only while a handler waits for that room, and only as
// many such replies as the first waiting handler needs.
TEST(ReplyBudget, CutsStalledRepliesOnlyForTheRoomThatWaitingHandlersNeed) {
  Admitted a;
  auto probe = a.admit(a.listing);
  a.built(probe, 300 * KiB);
  a.written(probe);
  std::vector<std::size_t> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(a.admit(a.listing));
    ASSERT_TRUE(a.started(held.back()));
    a.built(held.back(), 300 * KiB);
  }
  EXPECT_FALSE(a.budget.cut_for_room(*a.holds[held[0]]));  // nobody waits
  const auto waiting = a.admit(a.listing);
  EXPECT_FALSE(a.started(waiting));  // 1200 KiB would not fit
  EXPECT_TRUE(a.budget.cut_for_room(*a.holds[held[0]]));
  EXPECT_FALSE(a.budget.cut_for_room(*a.holds[held[0]]));  // asked twice, counted once
  EXPECT_FALSE(a.budget.cut_for_room(*a.holds[held[1]]));  // the first cut makes the room needed
  EXPECT_FALSE(a.started(waiting));  // until the cut reply has gone
  a.written(held[0]);
  EXPECT_TRUE(a.started(waiting));
  EXPECT_EQ(a.budget.held(), 900 * KiB);
  EXPECT_FALSE(a.budget.cut_for_room(*a.holds[held[1]]));  // nobody waits any more
}

// Replies count until they have gone, small ones too: large replies leave the last 32nd of the budget to small
// ones, and small ones wait once the whole budget is taken, so what is held never passes the limit.
TEST(ReplyBudget, SmallRepliesTakeTheLastOfTheBudgetAndWaitWhenItIsAllTaken) {
  Admitted a;
  auto probe = a.admit(a.listing);
  a.built(probe, 496 * KiB);
  a.written(probe);
  probe = a.admit(a.by_id);
  a.built(probe, 16 * KiB);
  a.written(probe);
  const auto first = a.admit(a.listing), second = a.admit(a.listing), third = a.admit(a.listing);
  EXPECT_TRUE(a.started(first));
  EXPECT_TRUE(a.started(second));
  EXPECT_FALSE(a.started(third));  // 992 KiB held: the rest is the small replies' share
  std::vector<std::size_t> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(a.admit(a.by_id));
  EXPECT_TRUE(a.started(reads[0]));
  EXPECT_TRUE(a.started(reads[1]));
  EXPECT_FALSE(a.started(reads[2]));  // the whole budget is taken
  EXPECT_EQ(a.budget.held(), 1024 * KiB);
  EXPECT_TRUE(a.budget.cut_for_room(*a.holds[first]));  // a stalled listing makes room for them
  a.written(first);
  EXPECT_TRUE(a.started(reads[2]));
  EXPECT_FALSE(a.started(third));  // 544 + 496 KiB would pass the large replies' share
  for (auto read : reads) a.written(read);
  EXPECT_TRUE(a.started(third));
  EXPECT_LE(a.budget.held(), 1024 * KiB);
}

// The pages of one route differ in size: a small page after a large one does not make the route small, or a
// burst of its large pages would all be made at once.
TEST(ReplyBudget, ARouteIsExpectedAtItsLargestReply) {
  Admitted a;
  auto probe = a.admit(a.listing);
  a.built(probe, 600 * KiB);
  a.written(probe);
  probe = a.admit(a.listing);
  a.built(probe, 1 * KiB);  // a page of a few records
  a.written(probe);
  const auto first = a.admit(a.listing), second = a.admit(a.listing);
  EXPECT_TRUE(a.started(first));
  EXPECT_EQ(a.budget.held(), 600 * KiB);
  EXPECT_FALSE(a.started(second));  // it may be a page of 600 KiB again
  a.built(first, 1 * KiB);
  EXPECT_TRUE(a.started(second));
}
