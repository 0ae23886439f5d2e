// A pipelined connection against the local PostgreSQL: rows streamed onto records, commands, concurrent queries
// sharing one connection, failed statements, a row handler that throws, a backend that is terminated, and
// connects that fail.
#include "platform/pg/async_connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <tuple>
#include <vector>

#include "loop.hpp"
#include "platform/orm/row_mapper.hpp"
#include "platform/orm/values.hpp"
#include "platform/pg/texts.hpp"

using namespace selatan;
using namespace std::chrono_literals;
using boost::asio::any_io_executor;
using boost::asio::awaitable;
using boost::asio::detached;

namespace {

// The record that streamed rows are mapped onto. Dibuat stays zero for a row whose column is NULL.
struct Loan {
  int64_t Id = 0;
  std::string Nama;
  Time Dibuat;
  static constexpr auto fields() {
    return std::tuple{record::field("Id", &Loan::Id), record::field("Nama", &Loan::Nama),
                      record::field("Dibuat", &Loan::Dibuat)};
  }
};

// The value travels as decimal text with its type named, although query hands its results back in
// binary.
orm::Param int8(int64_t v) { return orm::Param{std::to_string(v), orm::oid::int8}; }
orm::Param text(std::string v) { return orm::Param{std::move(v)}; }

// The numbers of a query that gives id * 1000 + 1 .. id * 1000 + rows, in order.
constexpr const char* numbers_sql = "SELECT $1::int8 * 1000 + g AS n FROM generate_series(1, $2::int4) g";
// What numbers_sql must give: numbers(2, 3) is 2001, 2002, 2003, and no rows give an empty list.
// Up to 1000 rows the ranges of two ids never overlap, so a row handed to the wrong query shows
// up.
std::vector<int64_t> numbers(int64_t id, int rows) {
  std::vector<int64_t> out;
  for (int g = 1; g <= rows; ++g) out.push_back(id * 1000 + g);
  return out;
}

// Reads numbers_sql into `into`, checking that each row came alone.
awaitable<Result<void>> read_numbers(pg::AsyncConnection& c, int64_t id, int rows, std::vector<int64_t>& into) {
  // The parameters and the handler are named locals, so they live in the coroutine's frame until
  // the query has ended. The connection and `into` are references, which the caller must keep
  // alive that long.
  const orm::Params params{int8(id), int8(rows)};
  const pg::RowHandler on_row = [&into](const orm::PgResult& row) {
    EXPECT_EQ(row.rows(), 1);
    // An int8 arrives as eight bytes, the highest first, not as digits.
    into.push_back(static_cast<int64_t>(orm::detail::big_endian(row.value(0, 0))));
  };
  co_return co_await c.query(numbers_sql, params, on_row);
}

// PostgreSQL runs one backend process per connection, so the same pid before and after a test
// shows that the connection was kept and not replaced. A failed query gives 0.
awaitable<int> backend_of(pg::AsyncConnection& c) {
  int pid = 0;
  const pg::RowHandler on_row = [&](const orm::PgResult& row) {
    pid = static_cast<int>(orm::detail::big_endian(row.value(0, 0)));
  };
  auto r = co_await c.query("SELECT pg_backend_pid()", tests::no_params, on_row);
  EXPECT_TRUE(r.ok()) << r.error();
  co_return pid;
}

}  // namespace

TEST(AsyncConnection, StreamsRowsOneAtATimeOntoRecords) {
  tests::FreshDatabase db;
  // A database setting reaches only the sessions that start after it, so this comes before the
  // connection is made.
  db.sql("ALTER DATABASE " + db.name() + " SET timezone = 'UTC'", true);
  db.sql("CREATE TABLE loans (id bigint, nama text, dibuat timestamptz)");
  db.sql("INSERT INTO loans VALUES (1, 'Ani', '2024-05-01 13:59:58.25+00'), (2, 'Budi', NULL), "
         "(3, 'Citra', '1990-05-17 00:00:00+00')");
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto c = pg::AsyncConnection::make(ex, tests::settings_for(db));
    std::vector<Loan> loans;
    orm::RowMapper<Loan> mapper(date::locate_zone("UTC"));
    const orm::Params from{int8(2)};
    const pg::RowHandler on_row = [&](const orm::PgResult& row) {
      EXPECT_EQ(row.rows(), 1);
      // emplace_back returns the new record and the mapper fills it in place. The row index is 0
      // because each result holds a single row.
      mapper.map(row, 0, loans.emplace_back());
    };
    auto r = co_await c->query("SELECT id, nama, dibuat FROM loans WHERE id >= $1 ORDER BY id", from, on_row);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(loans.size(), 2u);
    // An ASSERT would return from the function, which a coroutine can't do, so the size is tested
    // by hand before the elements are read.
    if (loans.size() == 2) {
      EXPECT_EQ(loans[0].Id, 2);
      EXPECT_EQ(loans[0].Nama, "Budi");
      // Budi's NULL timestamp reads as the zero time and isn't an error.
      EXPECT_TRUE(loans[0].Dibuat.is_zero());
      EXPECT_EQ(loans[1].Nama, "Citra");
      EXPECT_EQ(rfc3339(loans[1].Dibuat).value(), "1990-05-17T00:00:00Z");
    }
    c->close();
  });
}

TEST(AsyncConnection, CommandsGiveTheirRowsAndTheCountTheyTouched) {
  tests::FreshDatabase db;
  db.sql("CREATE TABLE loans (id bigserial PRIMARY KEY, nama text)");
  struct Case {
    const char* sql;
    orm::Params params;
    int64_t affected;
    const char* returned;  // the first value of the first row, or null for none
  };
  // The cases build on each other, so their order matters: the inserts give ids 1, then 2 and 3,
  // the update from id 2 touches two rows, and no row has id 42. In the second insert one
  // parameter fills both rows.
  const std::vector<Case> cases = {
      {"INSERT INTO loans (nama) VALUES ($1) RETURNING id", {text("Ani")}, 1, "1"},
      {"INSERT INTO loans (nama) VALUES ($1), ($1) RETURNING id", {text("Budi")}, 2, "2"},
      {"UPDATE loans SET nama = $1 WHERE id >= $2", {text("Citra"), int8(2)}, 2, nullptr},
      {"DELETE FROM loans WHERE id = $1", {int8(42)}, 0, nullptr},
  };
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto c = pg::AsyncConnection::make(ex, tests::settings_for(db));
    for (const auto& k : cases) {
      auto r = co_await c->exec(k.sql, k.params);
      EXPECT_TRUE(r.ok()) << k.sql << ": " << (r ? "" : r.error());
      if (!r) continue;
      EXPECT_EQ(r->affected, k.affected) << k.sql;
      // Rows from exec are compared as text, "1", where the row handlers of query decode bytes. A
      // statement without RETURNING has no rows and counts as "none" on both sides.
      EXPECT_EQ(r->rows.rows() > 0 ? r->rows.value(0, 0) : "none", k.returned ? k.returned : "none") << k.sql;
    }
    c->close();
  });
  // Read over another connection, so the changes must have been committed. Both rows that began as
  // Budi are Citra now.
  EXPECT_EQ(db.sql("SELECT string_agg(nama, ',' ORDER BY id) FROM loans"), "Ani,Citra,Citra");
}

TEST(AsyncConnection, ConcurrentQueriesShareOneConnectionAndEachGetsItsOwnRowsInOrder) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto c = pg::AsyncConnection::make(ex, tests::settings_for(db));
    const int pid = co_await backend_of(*c);
    constexpr int queries = 40;
    // Sized up front and never resized, because each query keeps a reference to its own element
    // while it runs.
    std::vector<std::vector<int64_t>> got(queries);
    std::size_t most_in_flight = 0;
    int ended = 0;
    // i % 7 gives 0 to 6 rows, so queries without a row (0, 7, 14 and so on) sit between others,
    // and rows that slipped by one query would be noticed.
    for (int i = 0; i < queries; ++i) {
      auto one = [&, i]() -> awaitable<void> {
        auto r = co_await read_numbers(*c, i, i % 7, got[i]);
        EXPECT_TRUE(r.ok()) << r.error();
        // Sampled as each query ends. Had they gone one after another, no other query would still
        // be waiting at that moment.
        most_in_flight = std::max(most_in_flight, c->in_flight());
        ++ended;
      };
      // The lambda itself is passed, not a call to it, so co_spawn keeps a copy of the closure,
      // with its own i, while the coroutine runs. A coroutine made by calling it here would
      // outlive the closure, which dies with this turn of the loop.
      boost::asio::co_spawn(ex, one, detached);
    }
    while (ended < queries) co_await tests::sleep_for(1ms);
    for (int i = 0; i < queries; ++i) EXPECT_EQ(got[i], numbers(i, i % 7)) << "query " << i;
    EXPECT_GT(most_in_flight, 1u);  // they waited on the one connection together
    EXPECT_EQ(co_await backend_of(*c), pid);
    c->close();
  });
}

TEST(AsyncConnection, AFailedStatementFailsOnlyItself) {
  tests::FreshDatabase db;
  // The deferred foreign key lets the INSERT itself succeed and fails only at the commit, after
  // the statement has run.
  db.sql("CREATE TABLE parents (id bigint PRIMARY KEY); "
         "CREATE TABLE children (parent bigint REFERENCES parents DEFERRABLE INITIALLY DEFERRED)");
  struct Case {
    const char* sql;
    orm::Params params;
    const char* error;
  };
  // The failures come at different stages: the missing table is found when the statement is
  // prepared, the foreign key only at commit. In the first case 100000 fits an int4, but 100000 *
  // 100000 = 10,000,000,000 is past its limit of 2,147,483,647.
  const std::vector<Case> cases = {
      {"SELECT $1::int4 * 100000", {int8(100000)}, "ERROR: integer out of range (SQLSTATE 22003)"},
      {"SELECT * FROM no_such_table WHERE id = $1", {int8(1)},
       "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)"},
      {"SELECT CAST($1 AS int4)", {text("bad")},
       "ERROR: invalid input syntax for type integer: \"bad\" (SQLSTATE 22P02)"},
      // Checked when its sync commits.
      {"INSERT INTO children VALUES ($1)", {int8(7)},
       "ERROR: insert or update on table \"children\" violates foreign key constraint \"children_parent_fkey\" "
       "(SQLSTATE 23503)"},
  };
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto c = pg::AsyncConnection::make(ex, tests::settings_for(db));
    for (const auto& k : cases) {
      // A good one, the failing one twice (sharing its prepare), a good one: all in flight together.
      std::vector<int64_t> before, after;
      std::vector<Result<void>> failed;
      int ended = 0;
      auto good = [&](int id, std::vector<int64_t>& into) -> awaitable<void> {
        auto r = co_await read_numbers(*c, id, 3, into);
        EXPECT_TRUE(r.ok()) << k.sql << ": " << r.error();
        ++ended;
      };
      auto bad = [&]() -> awaitable<void> {
        // The INSERT goes through exec, whose result carries a Command. It is reduced to success
        // or error text so that both kinds of outcome fit one list.
        if (std::string_view(k.sql).starts_with("INSERT")) {
          Result<pg::Command> r = co_await c->exec(k.sql, k.params);
          failed.push_back(r ? Result<void>{} : Result<void>{Failure{r.error()}});
        } else {
          failed.push_back(co_await c->query(k.sql, k.params, tests::no_rows));
        }
        ++ended;
      };
      // Here the lambdas are called, and their coroutines use the closures `good` and `bad` in
      // this scope. The wait for all four below keeps those closures alive long enough.
      boost::asio::co_spawn(ex, good(1, before), detached);
      boost::asio::co_spawn(ex, bad(), detached);
      boost::asio::co_spawn(ex, bad(), detached);
      boost::asio::co_spawn(ex, good(2, after), detached);
      while (ended < 4) co_await tests::sleep_for(1ms);
      EXPECT_EQ(before, numbers(1, 3)) << k.sql;
      EXPECT_EQ(after, numbers(2, 3)) << k.sql;
      // Both failures must carry the full error of their own, including the second one, which
      // shared the prepare. An unexpected success would read "ok" and fail the comparison.
      for (const auto& f : failed) EXPECT_EQ(f.ok() ? "ok" : f.error(), k.error);
    }
    // After all the cases the same connection still answers, with 9001 and 9002.
    std::vector<int64_t> last;
    auto r = co_await read_numbers(*c, 9, 2, last);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(last, numbers(9, 2));
    c->close();
  });
}

// Reads sent in one turn of the loop go out under one sync: the server runs them in one transaction, so they see
// the same now(). A failed read among them fails only itself: the reads after it, which the server skipped, are
// sent again, each on a sync of its own, and answered.
TEST(AsyncConnection, ReadsSentInOneTurnShareOneSync) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto c = pg::AsyncConnection::make(ex, tests::settings_for(db));
    // now() stands still within a transaction, so equal values mean one transaction and different
    // values mean separate ones. The cast gives text that can be compared as it is.
    constexpr const char* sql = "SELECT now()::text, CAST($1 AS int4)";
    auto read = [&](std::string n, std::string& now) -> awaitable<Result<void>> {
      const orm::Params params{text(std::move(n))};
      const pg::RowHandler on_row = [&now](const orm::PgResult& row) { now = row.value(0, 0); };
      co_return co_await c->query(sql, params, on_row);
    };
    std::string first;
    std::string zero = "0";
    // Without this round the first of the five reads would have to prepare the statement, and they
    // could not be expected to share one batch.
    Result<void> prepared = co_await read(std::move(zero), first);  // prepared, on a sync of its own
    EXPECT_TRUE(prepared.ok()) << prepared.error();
    std::vector<std::string> now(5);
    std::vector<Result<void>> outcome(5);
    int ended = 0;
    for (int i = 0; i < 5; ++i) {
      auto one = [&, i]() -> awaitable<void> {
        // The bad value sits in the middle: reads 0 and 1 are answered before it, while 3 and 4
        // come after it and have to be sent again.
        std::string n = i == 2 ? "bad" : std::to_string(i);
        Result<void> r = co_await read(std::move(n), now[i]);
        outcome[i] = std::move(r);
        ++ended;
      };
      boost::asio::co_spawn(ex, one, detached);
    }
    while (ended < 5) co_await tests::sleep_for(1ms);
    EXPECT_EQ(outcome[2].ok() ? "ok" : outcome[2].error(),
              "ERROR: invalid input syntax for type integer: \"bad\" (SQLSTATE 22P02)");
    for (int i : {0, 1, 3, 4}) EXPECT_TRUE(outcome[i].ok()) << i << ": " << outcome[i].error();
    EXPECT_EQ(now[0], now[1]);   // one batch, one transaction
    EXPECT_NE(now[0], first);    // a later one
    EXPECT_NE(now[3], now[0]);   // sent again, each on a sync of its own
    EXPECT_NE(now[4], now[3]);
    c->close();
  });
}

TEST(AsyncConnection, ARowHandlerThatThrowsFailsItsOwnQueryOnly) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto c = pg::AsyncConnection::make(ex, tests::settings_for(db));
    const int pid = co_await backend_of(*c);
    int seen = 0, ended = 0;
    std::string thrown;
    std::vector<int64_t> neighbour;
    auto throwing = [&]() -> awaitable<void> {
      const orm::Params params{int8(1), int8(5)};
      const pg::RowHandler on_row = [&](const orm::PgResult&) {
        // Equality holds only once, so a handler called again after throwing would return quietly
        // and push `seen` past 2, which the check below would catch.
        if (++seen == 2) throw std::runtime_error("enough");
      };
      // The handler's exception must come out of co_await with its own type, not turned into a
      // failed Result.
      try {
        Result<void> r = co_await c->query(numbers_sql, params, on_row);
        ADD_FAILURE() << "the query ended without the row handler's exception: " << (r ? "ok" : r.error());
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
      ++ended;
    };
    // Pipelined on the same connection, this query shows that dropping the other's remaining rows
    // does not eat into its own, 2001 to 2004.
    auto other = [&]() -> awaitable<void> {
      auto r = co_await read_numbers(*c, 2, 4, neighbour);
      EXPECT_TRUE(r.ok()) << r.error();
      ++ended;
    };
    boost::asio::co_spawn(ex, throwing, detached);
    boost::asio::co_spawn(ex, other, detached);
    while (ended < 2) co_await tests::sleep_for(1ms);
    EXPECT_EQ(thrown, "enough");
    EXPECT_EQ(seen, 2);  // the rest of its rows were dropped
    EXPECT_EQ(neighbour, numbers(2, 4));
    EXPECT_EQ(co_await backend_of(*c), pid);
    c->close();
  });
}

TEST(AsyncConnection, ATerminatedBackendFailsEveryQueryInFlightAndTheConnectionIsNotUsedAgain) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto c = pg::AsyncConnection::make(ex, tests::settings_for(db));
    const int pid = co_await backend_of(*c);
    // The sleep keeps the backend busy, so the two statements behind it are still unanswered when
    // the backend is ended.
    const char* statements[] = {"SELECT pg_sleep(3)", "SELECT 1", "SELECT 2"};
    std::vector<Result<void>> outcomes(3);
    int ended = 0;
    for (int i = 0; i < 3; ++i) {
      auto one = [&, i]() -> awaitable<void> {
        outcomes[i] = co_await c->query(statements[i], tests::no_params, tests::no_rows);
        ++ended;
      };
      boost::asio::co_spawn(ex, one, detached);
    }
    // The sleep has to be running before the backend is ended, or the first query would not be the
    // statement at work. db.sql blocks, so the co_await between the polls gives the loop time to
    // send the queries.
    while (db.sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                  " AND query = 'SELECT pg_sleep(3)' AND state = 'active'") != "1")
      co_await tests::sleep_for(5ms);
    db.sql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    while (ended < 3) co_await tests::sleep_for(1ms);
    for (const auto& o : outcomes) EXPECT_FALSE(o.ok());
    // The statement at work has the server's last word; the ones behind it, the lost connection's.
    EXPECT_EQ(outcomes[0].error(), "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
    for (int i = 1; i < 3; ++i)
      EXPECT_NE(outcomes[i].error().find("server closed the connection"), std::string::npos) << outcomes[i].error();
    EXPECT_TRUE(c->broken());
    // A query on the broken connection must fail with an error that never_sent recognises, which
    // tells a caller that the server has not run it.
    auto late = co_await c->query("SELECT 3", tests::no_params, tests::no_rows);
    EXPECT_TRUE(!late.ok() && pg::never_sent(late.error())) << (late ? "ok" : late.error());
  });
}

TEST(AsyncConnection, AConnectThatCannotSucceedFailsWithinItsDeadline) {
  // A closed port refuses at once; a port that listens but never answers runs into the deadline.
  struct Case {
    bool listening;
    std::string error;
  };
  const std::vector<Case> cases = {{false, "Connection refused"}, {true, pg::connect_deadline_text(300ms)}};
  for (const auto& k : cases) {
    // The port in `at` is zero, so bind picks a free one, and getsockname then reads back which.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), size), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
    // For a listening socket the kernel completes the TCP connection although nobody accepts it,
    // so the client waits for a reply that never comes. Closing the socket makes the port refuse
    // instead.
    if (k.listening) EXPECT_EQ(listen(fd, 4), 0);
    else ::close(fd);
    // This 300ms has to match the one given to connect_deadline_text above, since the expected
    // text is built from it.
    const pg::ConnectionOptions settings{
        "host=127.0.0.1 port=" + std::to_string(ntohs(at.sin_port)) + " user=nobody dbname=nothing", 300ms, 30s};
    tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
      auto c = pg::AsyncConnection::make(ex, settings);
      auto connected = co_await c->connect();
      EXPECT_FALSE(connected.ok());
      if (connected.ok()) co_return;
      EXPECT_NE(connected.error().find(k.error), std::string::npos) << connected.error();
      // A query on it fails with the same text: nothing was sent, and there is nothing to send again.
      auto r = co_await c->query("SELECT 1", tests::no_params, tests::no_rows);
      EXPECT_EQ(r.ok() ? "ok" : r.error(), connected.error());
    });
    // The listening socket stays open until the loop has ended, or the attempt could be refused
    // before its deadline.
    if (k.listening) ::close(fd);
  }
}

// The server's notices to a pipelined connection go to its options' on_notice, one message at a time.
TEST(AsyncConnection, SendsTheServersNoticesToItsOptions) {
  tests::FreshDatabase db;
  db.sql("CREATE FUNCTION noisy() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE 'heard'; RETURN 1; END $$");
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    std::vector<std::string> notices;
    auto options = tests::settings_for(db);
    // The handler is set before the connection is made from these options. It copies each message
    // into a string and refers to `notices`, which is declared first and so outlives the
    // connection.
    options.on_notice = [&](std::string_view message) { notices.emplace_back(message); };
    auto connection = pg::AsyncConnection::make(ex, options);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await connection->query("SELECT noisy()", tests::no_params, tests::no_rows);
      EXPECT_TRUE(r.ok()) << r.error();
    }
    // One entry per call, the first call included, which also had to prepare the statement. Each
    // message keeps its severity and its line feed.
    EXPECT_EQ(notices, std::vector<std::string>(3, "NOTICE:  heard\n"));
    connection->close();
  });
}
