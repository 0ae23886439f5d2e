// The nightly runs' tables made by four connections at the same moment, as four instances whose first runs come
// due together make them: on an empty database and on one whose nightly_runs an earlier version made. Each table
// and column is made once, so no statement of theirs is rolled back on the server, and both tables stand.
#include "nightly/run_tables.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include "support/database.hpp"

using namespace selatan;
using namespace std::chrono_literals;

namespace {

// The database's rolled-back transactions once every other session has ended (a session's counts reach the
// statistics when it ends).
long rolled_back(const tests::FreshDatabase& db) {
  for (int i = 0; i < 500 && db.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                    "pid <> pg_backend_pid()") != "0";
       ++i)
    std::this_thread::sleep_for(10ms);
  return std::stol(db.sql("SELECT xact_rollback FROM pg_stat_database WHERE datname = current_database()"));
}

}  // namespace

TEST(RunTables, FourConnectionsAtOnceMakeEachTableAndColumnOnce) {
  const struct {
    const char* name;
    const char* before;  // what stands before
  } cases[] = {
      {"an empty database", ""},
      {"an earlier version's nightly_runs",
       "CREATE TABLE nightly_runs (job text NOT NULL, scheduled_at timestamptz NOT NULL, instance text NOT NULL, "
       "started_at timestamptz NOT NULL DEFAULT now(), ended_at timestamptz, mails_sent integer, mails_failed "
       "integer, consumers_read boolean, PRIMARY KEY (job, scheduled_at))"},
  };
  tests::FreshDatabase db;
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      db.sql("DROP TABLE IF EXISTS nightly_runs, nightly_run_pages");
      if (*c.before) db.sql(c.before);
      const long before = rolled_back(db);
      std::vector<std::unique_ptr<orm::Connection>> connections;
      for (int i = 0; i < 4; ++i) connections.push_back(std::make_unique<orm::Connection>(db.conninfo(), 5));
      std::barrier ready(4);
      std::vector<std::string> failures(4);
      std::vector<std::thread> makers;
      for (int i = 0; i < 4; ++i)
        makers.emplace_back([&, i] {
          ready.arrive_and_wait();
          if (Result<void> made = nightly::make_run_tables(*connections[i]); !made) failures[i] = made.error();
        });
      for (auto& t : makers) t.join();
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(failures[i], "") << c.name;
        Result<bool> stand = nightly::run_tables_stand(*connections[i]);
        ASSERT_TRUE(stand) << stand.error();
        EXPECT_TRUE(*stand) << c.name;
      }
      connections.clear();
      EXPECT_EQ(rolled_back(db) - before, 0) << c.name << ", round " << round;
    }
  }
}
