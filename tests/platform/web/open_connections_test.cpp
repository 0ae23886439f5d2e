// The open connections' bookkeeping: which connection makes room at the bound, in which order, the grace of a
// new connection, and the reserve past it.
#include "platform/web/open_connections.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using selatan::web::OpenConnections;
using Admission = OpenConnections::Admission;
using namespace std::chrono_literals;

namespace {

// Connections as the server keeps them: each owned by a pointer that the registry holds weakly, shed by being
// closed (here: noted, and its place left, as a closing connection's end does).
struct Connections {
  explicit Connections(std::size_t limit) : open(limit) {}
  ~Connections() {
    for (auto& c : all)
      if (c->admitted) open.leave(c->place);
  }

  struct One {
    OpenConnections::Place place;
    std::string name;
    bool admitted = false;
  };

  // A new connection, under its name, at `now`; what its admission was.
  Admission arrive(const std::string& name) {
    const Admission admission = open.admit(now);
    auto c = std::make_shared<One>();
    c->name = name;
    c->admitted = admission == Admission::served || admission == Admission::reserved;
    c->place.reserved = admission == Admission::reserved;
    One* raw = c.get();
    c->place.shed = [this, raw](bool) {
      shed.push_back(raw->name);
      raw->admitted = false;
      open.leave(raw->place);
    };
    if (c->admitted) open.silent(c, c->place, now);
    all.push_back(std::move(c));
    return admission;
  }
  One& named(const std::string& name) {
    for (auto& c : all)
      if (c->name == name) return *c;
    throw std::logic_error(name);
  }
  std::shared_ptr<One> owner(const std::string& name) {
    for (auto& c : all)
      if (c->name == name) return c;
    return nullptr;
  }
  void sent_bytes(const std::string& name) { open.waiting(owner(name), named(name).place); }
  void working(const std::string& name) { open.working(named(name).place); }

  OpenConnections open;
  OpenConnections::Clock::time_point now{};  // moved on by the tests
  std::vector<std::shared_ptr<One>> all;
  std::vector<std::string> shed;
};

}  // namespace

TEST(OpenConnections, ShedsConnectionsThatNeverSentAByteOldestFirstThenTheLongestWaiting) {
  Connections c(3);
  EXPECT_EQ(c.arrive("kept"), Admission::served);
  c.sent_bytes("kept");  // between its requests
  EXPECT_EQ(c.arrive("silent 1"), Admission::served);
  EXPECT_EQ(c.arrive("silent 2"), Admission::served);
  EXPECT_EQ(c.open.open(), 3u);
  // Both silent ones are within their grace: a new connection waits rather than take the kept-alive one's place.
  c.now += OpenConnections::grace - 1ms;
  EXPECT_EQ(c.arrive("too soon"), Admission::later);
  EXPECT_TRUE(c.shed.empty());
  c.now += 1ms;
  EXPECT_EQ(c.arrive("silent 3"), Admission::served);
  EXPECT_EQ(c.arrive("silent 4"), Admission::served);
  EXPECT_EQ(c.shed, (std::vector<std::string>{"silent 1", "silent 2"}));
  c.now += OpenConnections::grace;
  // A silent connection that sends its first bytes joins the waiting ones at their end.
  c.sent_bytes("silent 4");
  EXPECT_EQ(c.arrive("silent 5"), Admission::served);  // sheds silent 3, the last one that never sent a byte
  c.now += OpenConnections::grace;
  EXPECT_EQ(c.arrive("silent 6"), Admission::served);  // sheds silent 5
  c.now += OpenConnections::grace;
  EXPECT_EQ(c.arrive("fresh"), Admission::served);     // sheds silent 6
  c.working("fresh");
  EXPECT_EQ(c.arrive("newer"), Admission::served);     // none silent is left: kept has waited the longest
  EXPECT_EQ(c.shed, (std::vector<std::string>{"silent 1", "silent 2", "silent 3", "silent 5", "silent 6", "kept"}));
  EXPECT_EQ(c.open.open(), 3u);
  EXPECT_EQ(c.open.reserved(), 0u);
}

TEST(OpenConnections, AdmitsIntoTheReserveWhenEveryConnectionWorksAndShedsThereInTheSameOrder) {
  Connections c(2);
  for (const char* name : {"a", "b"}) {
    ASSERT_EQ(c.arrive(name), Admission::served);
    c.working(name);
  }
  for (std::size_t i = 0; i < OpenConnections::reserve; ++i)
    EXPECT_EQ(c.arrive("reserved " + std::to_string(i)), Admission::reserved) << i;
  EXPECT_EQ(c.open.reserved(), OpenConnections::reserve);
  EXPECT_TRUE(c.shed.empty());
  c.sent_bytes("reserved 0");
  // The reserve is full: its oldest connection that never sent a byte makes room, once past its grace.
  EXPECT_EQ(c.arrive("too soon"), Admission::later);
  c.now += OpenConnections::grace;
  EXPECT_EQ(c.arrive("probe"), Admission::reserved);
  EXPECT_EQ(c.shed, (std::vector<std::string>{"reserved 1"}));
  // With every reserved connection working too, a new one is refused.
  for (auto& one : c.all)
    if (one->admitted) c.open.working(one->place);
  EXPECT_EQ(c.arrive("late"), Admission::refused);
  EXPECT_EQ(c.open.reserved(), OpenConnections::reserve);
  EXPECT_EQ(c.open.open(), 2u);
  // A connection within the bound that waits again makes room within the bound, not in the reserve.
  c.sent_bytes("a");
  EXPECT_EQ(c.arrive("next"), Admission::served);
  EXPECT_EQ(c.shed.back(), "a");
}

// Out of descriptors, a connection that has sent nothing is not shed within its grace (its first bytes may be
// read already, their turn not yet come), nor is a kept-alive one shed for it meanwhile.
TEST(OpenConnections, ShedsForMissingDescriptorsInTheSameOrder) {
  Connections c(2);
  ASSERT_EQ(c.arrive("kept"), Admission::served);
  c.sent_bytes("kept");
  ASSERT_EQ(c.arrive("silent"), Admission::served);
  EXPECT_FALSE(c.open.shed_longest_waiting(c.now));
  EXPECT_TRUE(c.shed.empty());
  c.now += OpenConnections::grace;
  EXPECT_TRUE(c.open.shed_longest_waiting(c.now));
  EXPECT_TRUE(c.open.shed_longest_waiting(c.now));
  EXPECT_FALSE(c.open.shed_longest_waiting(c.now));
  EXPECT_EQ(c.shed, (std::vector<std::string>{"silent", "kept"}));
  EXPECT_EQ(c.open.open(), 0u);
}
