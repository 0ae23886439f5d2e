// A database's connections across I/O threads: each loop gets a set of its own on its first query, the same set
// on every later one, and its connections stay open for later queries until the loop ends.
#include "platform/pg/thread_connections.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "loop.hpp"

using namespace selatan;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

std::string client_backends(const tests::FreshDatabase& db) {
  return db.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db.name() +
                "' AND backend_type = 'client backend' AND pid <> pg_backend_pid()");
}

// Waits up to ten seconds for the count of client backends to become the expected one.
bool backends_become(const tests::FreshDatabase& db, const std::string& expected) {
  for (int i = 0; i < 1000; ++i) {
    if (client_backends(db) == expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(ThreadConnections, GivesEachLoopItsOwnSetAndEndsItWithTheLoop) {
  tests::FreshDatabase db;
  pg::ThreadConnections connections(tests::settings_for(db), 2);
  pg::ConnectionSet* sets[2] = {};
  auto first = std::make_unique<boost::asio::io_context>(1);
  auto second = std::make_unique<boost::asio::io_context>(1);
  auto one_query = [&](int i) -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    pg::ConnectionSet& set = connections.here(executor);
    EXPECT_EQ(&set, &connections.here(executor));
    sets[i] = &set;
    const orm::Params none;
    auto r = co_await set.query("SELECT 1", none, tests::no_rows);
    EXPECT_TRUE(r.ok()) << r.error();
  };
  boost::asio::co_spawn(*first, one_query(0), boost::asio::detached);
  boost::asio::co_spawn(*second, one_query(1), boost::asio::detached);
  std::thread a([&] { first->run_for(500ms); });
  std::thread b([&] { second->run_for(500ms); });
  a.join();
  b.join();
  ASSERT_NE(sets[0], nullptr);
  ASSERT_NE(sets[1], nullptr);
  EXPECT_NE(sets[0], sets[1]);
  EXPECT_EQ(client_backends(db), "2");

  first.reset();
  EXPECT_TRUE(backends_become(db, "1"));
  second.reset();
  EXPECT_TRUE(backends_become(db, "0"));
}

TEST(ThreadConnections, KeepsTheSetsOfTwoDatabasesApartOnOneLoop) {
  tests::FreshDatabase one, other;
  pg::ThreadConnections first(tests::settings_for(one), 1), second(tests::settings_for(other), 1);
  tests::run_until_done([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    std::string names[2];
    const orm::Params none;
    for (int i = 0; i < 2; ++i) {
      const pg::RowHandler on_row = [&](const orm::PgResult& row) { names[i] = std::string(row.value(0, 0)); };
      auto r = co_await (i == 0 ? first : second).here(ex).query("SELECT current_database()::text", none, on_row);
      EXPECT_TRUE(r.ok()) << r.error();
    }
    EXPECT_EQ(names[0], one.name());
    EXPECT_EQ(names[1], other.name());
  });
}
