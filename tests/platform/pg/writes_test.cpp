// Writes are answered as they ended on the server: a write past its deadline is cancelled and its caller waits for
// the verdict; a write whose connection goes silent has its outcome read from the server. Writes go alone on
// their connections, a few at a time, so that writes waiting on a lock leave the set's own connections to reads.
#include "platform/pg/connection_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "loop.hpp"
#include "relay.hpp"
#include "support/freeze.hpp"
#include "platform/orm/values.hpp"
#include "platform/pg/texts.hpp"

using namespace selatan;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::any_io_executor;

// The server goes silent after a write went out: the write is cancelled at its deadline, the connection is given
// up when nothing comes back, and the server, asked on a connection of its own, tells what became of the write.
TEST(WriteVerdict, AWriteWhoseConnectionFallsSilentIsAnsweredAsItEndedOnTheServer) {
  struct Case {
    const char* name;
    const char* write;
    bool committed;
  };
  for (const Case& c : {Case{"committed before the deadline", "INSERT INTO t SELECT 1 FROM pg_sleep(0.3)", true},
                        Case{"still running at the deadline", "INSERT INTO t SELECT 1 FROM pg_sleep(30)", false}}) {
    SCOPED_TRACE(c.name);
    tests::FreshDatabase db;
    db.sql("CREATE TABLE t (n int)");
    tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
      tests::Relay relay(ex, std::stoi(tests::test_setting("DB_PORT")));
      pg::ConnectionOptions settings{db.conninfo() + " port=" + std::to_string(relay.port()), 2s, 1s};
      auto connection = pg::AsyncConnection::make(ex, settings);
      EXPECT_TRUE((co_await connection->connect()).ok());
      Result<pg::Command> outcome = fail("not ended");
      bool ended = false;
      auto write = [&]() -> awaitable<void> {
        outcome = co_await connection->exec(c.write, tests::no_params);
        ended = true;
      };
      boost::asio::co_spawn(ex, write, boost::asio::detached);
      co_await tests::sleep_for(100ms);
      relay.mute();
      while (!ended) co_await tests::sleep_for(10ms);
      EXPECT_TRUE(connection->broken());
      EXPECT_EQ(outcome.ok(), c.committed) << (outcome ? "" : outcome.error());
      if (!outcome) {
        EXPECT_FALSE(outcome.error().starts_with(pg::verdict_unknown_text_opening)) << outcome.error();
        EXPECT_FALSE(outcome.failure().outcome_unknown) << outcome.error();
      }
      relay.stop();
    });
    EXPECT_EQ(db.sql("SELECT count(*) FROM t"), c.committed ? "1" : "0");
  }
}

// A connection knows which server it reached from its opening on: the cluster's system identifier and the
// timeline it writes on.
TEST(WriteVerdict, AConnectionKnowsTheServerItReached) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto connection = pg::AsyncConnection::make(ex, tests::settings_for(db));
    EXPECT_FALSE(connection->server());
    Result<void> connected = co_await connection->connect();
    EXPECT_TRUE(connected.ok()) << connected.error();
    EXPECT_TRUE(connection->server());
    if (connection->server()) {
      EXPECT_EQ(connection->server()->system, db.sql("SELECT system_identifier::text FROM pg_control_system()"));
      EXPECT_EQ(connection->server()->timeline,
                db.sql("SELECT left(pg_walfile_name(pg_current_wal_lsn()), 8)"));
      EXPECT_EQ(connection->server()->timeline.size(), 8u);
    }
    connection->close();
  });
}

// A write that commits while the server's replies are lost: its fate is asked of a server only when that server
// is the one the write went to. Taken for another (another cluster, a promoted standby on a new timeline) or
// never told, the server is not asked, though it would say "committed": the write's outcome is unknown.
TEST(WriteVerdict, AVerdictIsAskedOnlyOfTheServerTheWriteWentTo) {
  struct Case {
    const char* name;
    std::function<std::optional<pg::ServerIdentity>(pg::ServerIdentity)> supposed;
    std::string_view why;  // empty: asked, and answered as committed
  };
  const Case cases[] = {
      {"the same server", [](pg::ServerIdentity same) { return same; }, ""},
      {"another timeline",
       [](pg::ServerIdentity other) {
         other.timeline = other.timeline == "00000002" ? "00000003" : "00000002";
         return other;
       },
       pg::other_server_text},
      {"another cluster",
       [](pg::ServerIdentity other) {
         other.system += "1";
         return other;
       },
       pg::other_server_text},
      {"a server that did not tell", [](pg::ServerIdentity) { return std::optional<pg::ServerIdentity>(); },
       pg::unknown_server_text},
  };
  // The cases run side by side, each with its own relay, connection and row.
  tests::FreshDatabase db;
  db.sql("CREATE TABLE t (n int)");
  constexpr int count = std::size(cases);
  std::vector<std::optional<Result<pg::Command>>> outcomes(count);
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    std::vector<std::unique_ptr<tests::Relay>> relays;
    for (int i = 0; i < count; ++i) {
      relays.push_back(std::make_unique<tests::Relay>(ex, std::stoi(tests::test_setting("DB_PORT"))));
      pg::ConnectionOptions settings{db.conninfo() + " port=" + std::to_string(relays.back()->port()), 2s, 1s};
      auto connection = pg::AsyncConnection::make(ex, settings);
      EXPECT_TRUE((co_await connection->connect()).ok());
      EXPECT_TRUE(connection->server());
      if (connection->server()) connection->suppose_server(cases[i].supposed(*connection->server()));
      auto write = [&outcomes, connection, i]() -> awaitable<void> {
        const orm::Params n{{std::to_string(i), 0}};
        auto outcome = co_await connection->exec("INSERT INTO t SELECT $1::int FROM pg_sleep(0.3)", n);
        outcomes[i] = std::move(outcome);
      };
      boost::asio::co_spawn(ex, write, boost::asio::detached);
    }
    co_await tests::sleep_for(100ms);
    for (auto& relay : relays) relay->mute();
    while (std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return !o; }))
      co_await tests::sleep_for(10ms);
    for (auto& relay : relays) relay->stop();
  });
  for (int i = 0; i < count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Result<pg::Command>& outcome = *outcomes[i];
    EXPECT_EQ(outcome.ok(), c.why.empty()) << (outcome ? "" : outcome.error());
    if (!outcome) {
      EXPECT_TRUE(outcome.failure().outcome_unknown) << outcome.error();
      EXPECT_TRUE(outcome.error().starts_with(pg::verdict_unknown_text_opening)) << outcome.error();
      EXPECT_TRUE(outcome.error().ends_with(c.why)) << outcome.error();
    }
    // Committed, whatever the caller was told.
    EXPECT_EQ(db.sql("SELECT count(*) FROM t WHERE n = " + std::to_string(i)), "1");
  }
}

// The server frozen (SIGSTOP of its backends) through the write's deadline, the drain after the cancel and the
// verdict's tries: nobody can tell whether the write was stored, and the failure says so. Once the server goes
// on, the write may have landed or not.
TEST(WriteVerdict, AWriteOnAServerFrozenPastItsDeadlineTheDrainAndTheVerdictHasItsOutcomeUnknown) {
  tests::FreshDatabase db;
  db.sql("CREATE TABLE t (n int)");
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto connection = pg::AsyncConnection::make(ex, tests::settings_for(db, 1s));
    EXPECT_TRUE((co_await connection->connect()).ok());
    Result<pg::Command> outcome = fail("not ended");
    {
      tests::Freeze freeze(db);
      outcome = co_await connection->exec("INSERT INTO t VALUES (1)", tests::no_params);
      EXPECT_GT(freeze.stopped(), 0u);
    }
    EXPECT_FALSE(outcome.ok());
    if (!outcome) {
      EXPECT_TRUE(outcome.failure().outcome_unknown) << outcome.error();
      EXPECT_TRUE(outcome.error().starts_with(pg::verdict_unknown_text_opening)) << outcome.error();
    }
    connection->close();
  });
}

// Writes waiting on a lock past their deadline: each is cancelled and fails, and none is written later; writes
// queued behind them fail unsent; reads of another table go on meanwhile on the set's own connections.
TEST(WriteVerdict, WritesOnALockedTableFailUnwrittenAndLeaveRoomForReads) {
  tests::FreshDatabase db;
  db.sql("CREATE TABLE t (n int); CREATE TABLE other (n int); INSERT INTO other VALUES (1)");
  {
    tests::TableLock lock(db, "t", 3s);
    tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
      pg::ConnectionSet set(ex, tests::settings_for(db, 1s), 2);
      int failed = 0, written = 0, unsent = 0;
      for (int i = 0; i < 20; ++i) {
        auto write = [&, i]() -> awaitable<void> {
          const orm::Params n{{std::to_string(i), 0}};
          auto r = co_await set.exec("INSERT INTO t VALUES ($1::int)", n);
          if (r) {
            ++written;
          } else {
            ++failed;
            unsent += pg::never_sent(r.error());
          }
        };
        boost::asio::co_spawn(ex, write, boost::asio::detached);
      }
      co_await tests::sleep_for(300ms);
      EXPECT_EQ(set.open_connections(), pg::ConnectionSet::spare_connections);  // writes hold no more
      const auto before = std::chrono::steady_clock::now();
      std::string n;
      const pg::RowHandler on_row = [&](const orm::PgResult& row) { n = std::string(row.value(0, 0)); };
      auto read = co_await set.query("SELECT n::text FROM other", tests::no_params, on_row);
      EXPECT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(n, "1");
      EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
      while (failed + written < 20) co_await tests::sleep_for(10ms);
      EXPECT_EQ(written, 0);
      EXPECT_GT(unsent, 0);  // queued behind the writes on the lock, and never sent
      set.close();
    });
  }
  EXPECT_EQ(db.sql("SELECT count(*) FROM t"), "0");
}

// A write cancelled just as it ends is answered by what the server says: whichever way, the caller's outcome and
// the table agree.
TEST(WriteVerdict, EveryWriteAnsweredSuccessIsWrittenAndNoOtherUnderALockThatEndsMidway) {
  tests::FreshDatabase db;
  db.sql("CREATE TABLE t (n int)");
  std::vector<int> answered_written;
  {
    tests::TableLock lock(db, "t", 1500ms);
    tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
      pg::ConnectionSet set(ex, tests::settings_for(db, 1s), 2);
      int ended = 0;
      for (int i = 0; i < 30; ++i) {
        auto write = [&, i]() -> awaitable<void> {
          const orm::Params n{{std::to_string(i), 0}};
          auto r = co_await set.exec("INSERT INTO t VALUES ($1::int)", n);
          if (r) answered_written.push_back(i);
          ++ended;
        };
        boost::asio::co_spawn(ex, write, boost::asio::detached);
        co_await tests::sleep_for(50ms);
      }
      while (ended < 30) co_await tests::sleep_for(10ms);
      set.close();
    });
  }
  std::sort(answered_written.begin(), answered_written.end());
  std::string expected;
  for (int i : answered_written) expected += (expected.empty() ? "" : ",") + std::to_string(i);
  EXPECT_EQ(db.sql("SELECT coalesce(string_agg(n::text, ',' ORDER BY n), '') FROM t"), expected);
  EXPECT_FALSE(answered_written.empty());  // the writes after the lock ended went through
}

// Listings pipelined on one connection each get their whole deadline from when the server starts on them.
TEST(QueryDeadline, CountsAStatementsOwnTimeNotItsTimeQueuedBehindOthers) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto connection = pg::AsyncConnection::make(ex, tests::settings_for(db, 500ms));
    int ok = 0, ended = 0;
    for (int i = 0; i < 4; ++i) {
      auto sleeping = [&]() -> awaitable<void> {
        auto r = co_await connection->query("SELECT pg_sleep(0.3)", tests::no_params, tests::no_rows,
                                            pg::AsyncConnection::Sync::own);
        EXPECT_TRUE(r.ok()) << r.error();
        ok += r.ok();
        ++ended;
      };
      boost::asio::co_spawn(ex, sleeping, boost::asio::detached);
    }
    while (ended < 4) co_await tests::sleep_for(10ms);
    EXPECT_EQ(ok, 4);  // 1.2 s in all, past the deadline of 0.5 s that each keeps
    connection->close();
  });
}

// A read whose backend is ended under it is sent again on another connection; a probe's is not.
TEST(ReadResend, AReadWhoseConnectionBreaksIsSentAgain) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db), 1);
    for (auto resend : {pg::ConnectionSet::Resend::when_lost, pg::ConnectionSet::Resend::never}) {
      std::string pid;
      const pg::RowHandler on_row = [&](const orm::PgResult& row) { pid = std::string(row.value(0, 0)); };
      Result<void> read = fail("not ended");
      bool ended = false;
      auto reading = [&]() -> awaitable<void> {
        read = co_await set.query("SELECT pg_backend_pid()::text FROM pg_sleep(0.5)", tests::no_params, on_row,
                                  pg::ConnectionSet::Length::short_query, resend);
        ended = true;
      };
      boost::asio::co_spawn(ex, reading, boost::asio::detached);
      std::string first;
      while (first.empty()) {
        co_await tests::sleep_for(20ms);
        first = db.sql("SELECT coalesce(max(pid), 0) FROM pg_stat_activity WHERE datname = '" + db.name() +
                       "' AND query LIKE '%pg_sleep(0.5)%' AND state = 'active' AND pid <> pg_backend_pid()");
        if (first == "0") first.clear();
      }
      db.sql("SELECT pg_terminate_backend(" + first + ")");
      while (!ended) co_await tests::sleep_for(10ms);
      if (resend == pg::ConnectionSet::Resend::when_lost) {
        EXPECT_TRUE(read.ok()) << read.error();
        EXPECT_NE(pid, first);
        EXPECT_FALSE(pid.empty());
      } else {
        EXPECT_FALSE(read.ok());
      }
    }
    set.close();
  });
}

// A listing whose backend is ended after rows came is sent again when its caller can take the rows again from the
// first, and fails otherwise.
TEST(ReadResend, AListingWhoseConnectionBreaksMidwayStartsOverWhenItsCallerCan) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db), 1);
    for (bool can_start_over : {true, false}) {
      long rows = 0, sum = 0;
      int started_over = 0;
      std::string pid;
      const pg::RowHandler on_row = [&](const orm::PgResult& row) {
        if (pid.empty()) pid = std::string(row.value(0, 0));
        ++rows;
        sum += std::stol(std::string(row.value(0, 1)));
      };
      const pg::StartOver start_over = [&] {
        ++started_over;
        rows = sum = 0;
        pid.clear();
      };
      Result<void> read = fail("not ended");
      bool ended = false;
      const pg::StartOver chosen = can_start_over ? start_over : pg::StartOver{};
      auto reading = [&]() -> awaitable<void> {
        read = co_await set.query("SELECT pg_backend_pid()::text, i::text, pg_sleep(CASE WHEN i % 1000 = 0 "
                                  "THEN 0.01 ELSE 0 END) FROM generate_series(1, 100000) i",
                                  tests::no_params, on_row, pg::ConnectionSet::Length::listing,
                                  pg::ConnectionSet::Resend::when_lost, chosen);
        ended = true;
      };
      boost::asio::co_spawn(ex, reading, boost::asio::detached);
      while (rows < 20'000) co_await tests::sleep_for(5ms);
      db.sql("SELECT pg_terminate_backend(" + pid + ")");
      while (!ended) co_await tests::sleep_for(10ms);
      if (can_start_over) {
        EXPECT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(started_over, 1);
        EXPECT_EQ(rows, 100'000);
        EXPECT_EQ(sum, 100'000L * 100'001 / 2);
      } else {
        EXPECT_FALSE(read.ok());
      }
    }
    set.close();
  });
}

// The server ended the connection's session before a write went out (its last words wait unread in the socket):
// the server never read the write, so it fails unsent at once, without its verdict asked, and a connection set
// sends it again on a new connection. Whether the write's pipeline opens with the preparing of its transaction's
// id or with that id at once, the server's end is ahead of the write.
TEST(WriteVerdict, AWriteSentAfterTheServerEndedTheSessionFailsUnsentAtOnceAndIsSentAgain) {
  struct Case {
    const char* name;
    const char* before;  // what the connection ran before its session was ended
    bool exec_before;
  };
  tests::FreshDatabase db;
  for (const Case& c : {Case{"after reads only", "SELECT 1", false},
                        Case{"after a write", "INSERT INTO t VALUES (0)", true}}) {
    SCOPED_TRACE(c.name);
    db.sql("DROP TABLE IF EXISTS t; CREATE TABLE t (n int)");
    // Waits for the backends to exit; the loop does not run meanwhile, so their last words stay unread.
    const std::string end_sessions = "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE "
                                     "datname = current_database() AND pid <> pg_backend_pid()";
    tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
      auto connection = pg::AsyncConnection::make(ex, tests::settings_for(db));
      EXPECT_TRUE((co_await connection->connect()).ok());
      if (c.exec_before) EXPECT_TRUE((co_await connection->exec(c.before, tests::no_params)).ok());
      else EXPECT_TRUE((co_await connection->query(c.before, tests::no_params, pg::RowHandler{})).ok());
      EXPECT_EQ(db.sql(end_sessions), "1");
      const auto sent = std::chrono::steady_clock::now();
      Result<pg::Command> alone = co_await connection->exec("INSERT INTO t VALUES (1)", tests::no_params);
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
      EXPECT_FALSE(alone.ok());
      if (!alone) {
        EXPECT_TRUE(pg::never_sent(alone.error())) << alone.error();
        EXPECT_FALSE(alone.failure().outcome_unknown) << alone.error();
        EXPECT_NE(alone.error().find("57P01"), std::string::npos) << alone.error();
      }
      connection->close();

      pg::ConnectionSet set(ex, tests::settings_for(db), 1);
      if (c.exec_before) EXPECT_TRUE((co_await set.exec(c.before, tests::no_params)).ok());
      else EXPECT_TRUE((co_await set.query(c.before, tests::no_params, pg::RowHandler{})).ok());
      EXPECT_EQ(db.sql(end_sessions), "1");
      Result<pg::Command> resent = co_await set.exec("INSERT INTO t VALUES (2)", tests::no_params);
      EXPECT_TRUE(resent.ok()) << resent.error();
      set.close();
    });
    EXPECT_EQ(db.sql("SELECT count(*) FILTER (WHERE n = 1) || ' ' || count(*) FILTER (WHERE n = 2) FROM t"), "0 1");
  }
}
