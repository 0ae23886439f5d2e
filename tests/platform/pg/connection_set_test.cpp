// The connections of one I/O thread against the local PostgreSQL: opened as the load asks, never more than the
// set's size, a broken one replaced on the next query, the short reads of one turn kept together, and the gauges
// of what is in use.
#include "platform/pg/connection_set.hpp"

#include <gtest/gtest.h>

#include "loop.hpp"
#include "platform/orm/values.hpp"
#include "support/sanitized.hpp"

using namespace selatan;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::any_io_executor;

namespace {

awaitable<std::string> backend_of(pg::ConnectionSet& set) {
  std::string pid;
  const pg::RowHandler on_row = [&](const orm::PgResult& row) { pid = std::string(row.value(0, 0)); };
  auto r = co_await set.query("SELECT pg_backend_pid()::text", tests::no_params, on_row);
  EXPECT_TRUE(r.ok()) << r.error();
  co_return pid;
}

// The client connections to the database (an autovacuum worker may visit it too), the asking one left out.
std::string backends(const tests::FreshDatabase& db) {
  return db.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db.name() +
                "' AND backend_type = 'client backend' AND pid <> pg_backend_pid()");
}

}  // namespace

TEST(ConnectionSet, OpensConnectionsAsTheLoadAsksAndNoMoreThanItsSize) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db), 3);
    EXPECT_EQ(set.open_connections(), 0u);
    for (int i = 0; i < 5; ++i) co_await backend_of(set);  // one at a time: one connection serves them all
    EXPECT_EQ(set.open_connections(), 1u);
    EXPECT_EQ(backends(db), "1");
    int ended = 0;
    auto one = [&]() -> awaitable<void> {
      auto r = co_await set.query("SELECT pg_sleep(0.01)", tests::no_params, tests::no_rows);
      EXPECT_TRUE(r.ok()) << r.error();
      ++ended;
    };
    for (int i = 0; i < 30; ++i) boost::asio::co_spawn(ex, one, boost::asio::detached);
    while (ended < 30) co_await tests::sleep_for(1ms);
    EXPECT_EQ(set.open_connections(), 3u);
    EXPECT_EQ(backends(db), "3");
    set.close();
  });
}

TEST(ConnectionSet, ReplacesABrokenConnectionOnTheNextQuery) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db), 1);
    const std::string pid = co_await backend_of(set);
    Result<void> in_flight;
    bool ended = false;
    auto sleeping = [&]() -> awaitable<void> {
      in_flight = co_await set.query("SELECT pg_sleep(3)", tests::no_params, tests::no_rows,
                                     pg::ConnectionSet::Length::short_query, pg::ConnectionSet::Resend::never);
      ended = true;
    };
    boost::asio::co_spawn(ex, sleeping, boost::asio::detached);
    while (db.sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + " AND state = 'active'") != "1")
      co_await tests::sleep_for(5ms);
    db.sql("SELECT pg_terminate_backend(" + pid + ")");
    while (!ended) co_await tests::sleep_for(1ms);
    EXPECT_FALSE(in_flight.ok());
    EXPECT_EQ(set.open_connections(), 0u);
    const std::string replaced = co_await backend_of(set);
    EXPECT_FALSE(replaced.empty());
    EXPECT_NE(replaced, pid);
    EXPECT_EQ(set.open_connections(), 1u);
    set.close();
  });
}

// Listings go apart (a listing may be read as slowly as its client reads), and short queries keep off every
// connection that carries one, past the set's size if need be.
TEST(ConnectionSet, PutsListingsApartAndKeepsShortQueriesOffThem) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db), 2);
    std::string listing_pids[2], short_pids[3];
    int ended = 0;
    auto listing = [&](int i) -> awaitable<void> {
      const pg::RowHandler on_row = [&, i](const orm::PgResult& row) { listing_pids[i] = row.value(0, 0); };
      auto r = co_await set.query("SELECT pg_backend_pid()::text, pg_sleep(0.3)", tests::no_params, on_row,
                                  pg::ConnectionSet::Length::listing);
      EXPECT_TRUE(r.ok()) << r.error();
      ++ended;
    };
    auto short_query = [&](int i) -> awaitable<void> {
      const pg::RowHandler on_row = [&, i](const orm::PgResult& row) { short_pids[i] = row.value(0, 0); };
      auto r = co_await set.query("SELECT pg_backend_pid()::text", tests::no_params, on_row);
      EXPECT_TRUE(r.ok()) << r.error();
      ++ended;
    };
    boost::asio::co_spawn(ex, listing(0), boost::asio::detached);
    boost::asio::co_spawn(ex, listing(1), boost::asio::detached);
    for (int i = 0; i < 3; ++i) boost::asio::co_spawn(ex, short_query(i), boost::asio::detached);
    while (ended < 5) co_await tests::sleep_for(1ms);
    EXPECT_NE(listing_pids[0], listing_pids[1]);
    for (const auto& pid : short_pids) {
      EXPECT_FALSE(pid.empty());
      EXPECT_NE(pid, listing_pids[0]);
      EXPECT_NE(pid, listing_pids[1]);
    }
    set.close();
  });
}

TEST(ConnectionSet, OpensASpareConnectionWhenEveryOneIsStalled) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db), 1);
    const std::string first = co_await backend_of(set);
    bool slept = false;
    auto stuck = [&]() -> awaitable<void> {
      auto r = co_await set.query("SELECT pg_sleep(2)", tests::no_params, tests::no_rows);
      EXPECT_TRUE(r.ok()) << r.error();
      slept = true;
    };
    boost::asio::co_spawn(ex, stuck, boost::asio::detached);
    co_await tests::sleep_for(pg::ConnectionSet::stall_after + 100ms);
    // The only connection has heard nothing for longer than stall_after: the next query takes a spare one.
    const std::string spare = co_await backend_of(set);
    EXPECT_FALSE(slept);
    EXPECT_NE(spare, first);
    EXPECT_EQ(set.open_connections(), 2u);
    while (!slept) co_await tests::sleep_for(10ms);
    set.close();
  });
}

// The short reads of one turn of the loop join the connection whose batch is open, so that they go out in one send
// and come back in one reply, rather than spreading over the set's connections.
TEST(ConnectionSet, ShortReadsOfOneTurnGoOutOnOneConnection) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db), 2);
    int ended = 0;
    auto sleeping = [&]() -> awaitable<void> {
      auto r = co_await set.query("SELECT pg_sleep(0.05)", tests::no_params, tests::no_rows);
      EXPECT_TRUE(r.ok()) << r.error();
      ++ended;
    };
    for (int i = 0; i < 2; ++i) boost::asio::co_spawn(ex, sleeping, boost::asio::detached);
    while (ended < 2) co_await tests::sleep_for(1ms);
    EXPECT_EQ(set.open_connections(), 2u);
    std::vector<std::string> pids(6);
    // Twice: the first round prepares the statement on both connections (a prepare goes alone).
    for (int round = 0; round < 2; ++round) {
      ended = 0;
      for (int i = 0; i < 6; ++i) {
        auto short_read = [&, i]() -> awaitable<void> {
          const pg::RowHandler on_row = [&, i](const orm::PgResult& row) { pids[i] = row.value(0, 0); };
          auto r = co_await set.query("SELECT pg_backend_pid()::text", tests::no_params, on_row);
          EXPECT_TRUE(r.ok()) << r.error();
          ++ended;
        };
        boost::asio::co_spawn(ex, short_read, boost::asio::detached);
      }
      while (ended < 6) co_await tests::sleep_for(1ms);
    }
    for (const auto& pid : pids) EXPECT_EQ(pid, pids[0]);
    EXPECT_FALSE(pids[0].empty());
    set.close();
  });
}

TEST(ConnectionSet, GaugesShowTheConnectionsAndQueriesInUseWhileTheyRun) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto gauges = std::make_shared<pg::UsageGauges>();
    {
      pg::ConnectionSet set(ex, tests::settings_for(db), 2, gauges);
      co_await backend_of(set);
      EXPECT_EQ(gauges->open, 1);
      EXPECT_EQ(gauges->busy, 0);
      EXPECT_EQ(gauges->queries, 0);
      int ended = 0;
      auto sleeping = [&]() -> awaitable<void> {
        auto r = co_await set.query("SELECT pg_sleep(0.3)", tests::no_params, tests::no_rows);
        EXPECT_TRUE(r.ok()) << r.error();
        ++ended;
      };
      boost::asio::co_spawn(ex, sleeping, boost::asio::detached);
      co_await tests::sleep_for(100ms);
      // One query alone on its connection: that connection is busy while it runs.
      EXPECT_EQ(gauges->open, 1);
      EXPECT_EQ(gauges->busy, 1);
      EXPECT_EQ(gauges->queries, 1);
      boost::asio::co_spawn(ex, sleeping, boost::asio::detached);  // the first one is busy: a second connection
      co_await tests::sleep_for(100ms);
      EXPECT_EQ(gauges->open, 2);
      EXPECT_EQ(gauges->busy, 2);
      EXPECT_EQ(gauges->queries, 2);
      while (ended < 2) co_await tests::sleep_for(5ms);
      EXPECT_EQ(gauges->busy, 0);
      EXPECT_EQ(gauges->queries, 0);
    }
    EXPECT_EQ(gauges->open, 0);  // a closed set takes its share back
  });
}

namespace {

// Lets every place of the set open, as earlier load does: four listings and two writes at once.
awaitable<void> open_every_place(pg::ConnectionSet& set, any_io_executor ex) {
  int ended = 0;
  auto listing = [&]() -> awaitable<void> {
    auto r = co_await set.query("SELECT pg_sleep(0.3)", tests::no_params, tests::no_rows,
                                pg::ConnectionSet::Length::listing);
    EXPECT_TRUE(r.ok()) << r.error();
    ++ended;
  };
  auto write = [&]() -> awaitable<void> {
    auto r = co_await set.exec("SELECT pg_sleep(0.3)", tests::no_params);
    EXPECT_TRUE(r.ok()) << r.error();
    ++ended;
  };
  for (int i = 0; i < 4; ++i) boost::asio::co_spawn(ex, listing, boost::asio::detached);
  for (int i = 0; i < 2; ++i) boost::asio::co_spawn(ex, write, boost::asio::detached);
  while (ended < 6) co_await tests::sleep_for(5ms);
}

}  // namespace

// With every place of the set open (as after earlier load), listings whose readers hold their rows take no more
// than the places listings may have: a short read and a write still answer at once, and the listings past that
// bound wait their turn in order, longer than their deadline, and each is read whole once the ones ahead end.
TEST(ConnectionSet, HeldListingsLeaveShortReadsAndWritesTheirPlacesAndTheRestWaitInOrder) {
  tests::FreshDatabase db;
  constexpr int listings = 7, rows_each = 20'000;
  constexpr std::size_t size = 2, listing_places = size + pg::ConnectionSet::spare_connections - 2;
  constexpr auto deadline = tests::sanitizer_margin(std::chrono::milliseconds(1s));
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db, deadline), size);
    co_await open_every_place(set, ex);
    EXPECT_EQ(set.open_connections(), size + pg::ConnectionSet::spare_connections);
    std::vector<std::shared_ptr<pg::RowHold>> holds;
    std::vector<int> rows(listings, 0);
    std::vector<int> began;  // the listings in the order their first row came
    std::vector<Result<void>> outcomes(listings);
    int ended = 0;
    for (int i = 0; i < listings; ++i) {
      holds.push_back(std::make_shared<pg::RowHold>());
      auto listing = [&, i]() -> awaitable<void> {
        const pg::RowHandler on_row = [&, i](const orm::PgResult&) {
          if (rows[i]++ > 0) return;
          began.push_back(i);
          holds[i]->hold();
        };
        const orm::Params params{{std::to_string(rows_each), 0}};
        outcomes[i] = co_await set.query("SELECT g FROM generate_series(1, $1::int4) g", params, on_row,
                                         pg::ConnectionSet::Length::listing, pg::ConnectionSet::Resend::when_lost,
                                         {}, holds[i]);
        ++ended;
      };
      boost::asio::co_spawn(ex, listing, boost::asio::detached);
      co_await tests::sleep_for(20ms);  // they arrive in order
    }
    while (began.size() < listing_places) co_await tests::sleep_for(5ms);
    co_await tests::sleep_for(300ms);  // past stall_after: the held connections count as stalled
    EXPECT_EQ(began.size(), listing_places) << "more listings run than listings may have places";

    bool read = false, written = false;
    auto short_read = [&]() -> awaitable<void> {
      auto r = co_await set.query("SELECT 1", tests::no_params, tests::no_rows);
      EXPECT_TRUE(r.ok()) << r.error();
      read = true;
    };
    auto write = [&]() -> awaitable<void> {
      auto r = co_await set.exec("SELECT 1", tests::no_params);
      EXPECT_TRUE(r.ok()) << r.error();
      written = true;
    };
    boost::asio::co_spawn(ex, short_read, boost::asio::detached);
    boost::asio::co_spawn(ex, write, boost::asio::detached);
    for (int i = 0; i < 100 && !(read && written); ++i) co_await tests::sleep_for(10ms);
    EXPECT_TRUE(read) << "a short read waited behind held listings";
    EXPECT_TRUE(written) << "a write waited behind held listings";

    co_await tests::sleep_for(deadline + 200ms);  // the waiting listings wait past their deadline
    // One let go at a time, each once it holds its first row: each end lets the next in line begin.
    for (int i = 0; i < listings; ++i) {
      while (rows[i] == 0) co_await tests::sleep_for(5ms);
      holds[i]->let_go();
      while (ended < i + 1) co_await tests::sleep_for(5ms);
    }
    for (int i = 0; i < listings; ++i) {
      EXPECT_TRUE(outcomes[i].ok()) << "listing " << i << ": " << outcomes[i].error();
      EXPECT_EQ(rows[i], rows_each) << "listing " << i;
    }
    EXPECT_EQ(began.size(), std::size_t(listings));
    for (std::size_t i = listing_places; i < began.size(); ++i) EXPECT_EQ(began[i], int(i)) << "out of order";
    set.close();
  });
}

// A read of a locked table and reads of another table sent in one turn share one batch, the locked one at its
// head: the others are taken back once the connection stalls and answered on another connection, well within the
// deadline of 1 s that the locked read runs out of. Reads sent to that connection in the next turns (before it
// counts as stalled) are taken back too.
TEST(ConnectionSet, ReadsBehindAReadThatWaitsOnALockAnswerOnAnotherConnection) {
  tests::FreshDatabase db;
  db.sql("CREATE TABLE locked_t (n int); INSERT INTO locked_t VALUES (1); "
         "CREATE TABLE free_t (n int); INSERT INTO free_t SELECT generate_series(1, 10)");
  constexpr auto deadline = tests::sanitizer_margin(std::chrono::milliseconds(1s));
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db, deadline), 1);
    const std::string locked_sql = "SELECT n FROM locked_t", free_sql = "SELECT n::text FROM free_t WHERE n = $1::int4";
    const orm::Params one{{"1", 0}};
    // Both prepared on the one connection first: a prepare goes on a sync of its own.
    auto r1 = co_await set.query(locked_sql, tests::no_params, tests::no_rows);
    auto r2 = co_await set.query(free_sql, one, tests::no_rows);
    EXPECT_TRUE(r1.ok() && r2.ok());
    EXPECT_EQ(set.open_connections(), 1u);
    tests::TableLock lock(db, "locked_t", deadline + 1s);
    constexpr int frees = 8;
    std::vector<std::string> outcomes(frees);
    std::vector<std::chrono::steady_clock::duration> took(frees);
    std::vector<std::string> values(frees);
    std::string locked_outcome;
    int ended = 0;
    auto locked = [&]() -> awaitable<void> {
      auto r = co_await set.query(locked_sql, tests::no_params, tests::no_rows);
      locked_outcome = r ? "ok" : r.error();
      ++ended;
    };
    auto free_read = [&](int i) -> awaitable<void> {
      const auto asked = std::chrono::steady_clock::now();
      const orm::Params n{{std::to_string(i % 10 + 1), 0}};
      const pg::RowHandler on_row = [&, i](const orm::PgResult& row) { values[i] = std::string(row.value(0, 0)); };
      auto r = co_await set.query(free_sql, n, on_row);
      took[i] = std::chrono::steady_clock::now() - asked;
      outcomes[i] = r ? "ok" : r.error();
      ++ended;
    };
    boost::asio::co_spawn(ex, locked, boost::asio::detached);
    for (int i = 0; i < frees / 2; ++i) boost::asio::co_spawn(ex, free_read(i), boost::asio::detached);
    co_await tests::sleep_for(50ms);  // the next turns: pipelined behind the batch, before the connection stalls
    for (int i = frees / 2; i < frees; ++i) boost::asio::co_spawn(ex, free_read(i), boost::asio::detached);
    while (ended < frees + 1) co_await tests::sleep_for(5ms);
    for (int i = 0; i < frees; ++i) {
      EXPECT_EQ(outcomes[i], "ok") << "read " << i;
      EXPECT_EQ(values[i], std::to_string(i % 10 + 1)) << "read " << i;
      EXPECT_LT(took[i], deadline * 8 / 10) << "read " << i;
    }
    EXPECT_NE(locked_outcome, "ok");  // it ran past its deadline
    set.close();
  });
}
