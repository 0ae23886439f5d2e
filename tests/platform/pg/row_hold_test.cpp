// A reader that holds its rows, against the local PostgreSQL: while they are held nothing more is read, so the
// server blocks on its send; once let go, every row comes once and in order; short queries go elsewhere
// meanwhile; the deadline stands still while the rows are held; a server that ends meanwhile fails the read; and a
// caller that goes away leaves nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/post.hpp>

#include "loop.hpp"
#include "platform/orm/values.hpp"
#include "platform/pg/async_connection.hpp"
#include "platform/pg/connection_set.hpp"
#include "platform/pg/records.hpp"
#include "platform/pg/row_hold.hpp"
#include "platform/pg/texts.hpp"
#include "support/sanitized.hpp"

using namespace selatan;
using namespace std::chrono_literals;
using boost::asio::any_io_executor;
using boost::asio::awaitable;
using boost::asio::detached;

namespace {

struct Line {
  int64_t N = 0;
  std::string Pad;
  static constexpr auto fields() {
    return std::tuple{record::field("N", &Line::N), record::field("Pad", &Line::Pad)};
  }
};

// Lines 1 .. count, each with 200 bytes beside its number: 200,000 of them are some 40 MB, far more than the
// socket's buffers take.
constexpr const char* lines_sql = "SELECT g AS n, repeat('x', 200) AS pad FROM generate_series(1, ?) g";
// The same for the lower layers, with the backend's pid in front.
constexpr const char* pid_lines_sql =
    "SELECT pg_backend_pid()::text, g, repeat('x', 200) FROM generate_series(1, $1::int4) g";
// ...and with a pause of $2 seconds on the server before the last line.
constexpr const char* pid_lines_pause_sql =
    "SELECT pg_backend_pid()::text, g, repeat('x', 200), "
    "pg_sleep(CASE WHEN g = $1::int4 THEN $2::int4 ELSE 0 END) FROM generate_series(1, $1::int4) g";

std::vector<int64_t> one_to(int64_t count) {
  std::vector<int64_t> all(static_cast<std::size_t>(count));
  std::iota(all.begin(), all.end(), int64_t{1});
  return all;
}

orm::Param int4(int v) { return orm::Param{std::to_string(v), orm::oid::int4}; }

// Waits until cond() holds, looking every few milliseconds; false when it did not within the limit. g++ 12 may
// destroy a lambda made inside a co_await's expression twice: the conditions are named before.
template <class Cond>
awaitable<bool> eventually(const Cond& cond, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await tests::sleep_for(5ms);
  }
  co_return true;
}

// What the backend of this pid waits on, as the server shows it.
std::string wait_of(const tests::FreshDatabase& db, const std::string& pid) {
  return db.sql("SELECT coalesce(wait_event, '') FROM pg_stat_activity WHERE pid = " + pid);
}

// What a reader of lines saw, and how it lets go once full.
struct Seen {
  enum class LetGo { at_once, posted, after_a_while, by_the_test };
  std::vector<int64_t> lines;
  std::size_t full_at = std::numeric_limits<std::size_t>::max();  // full once it holds this many lines
  std::size_t every = 0;  // then room for this many more, given as `let_go` says
  LetGo let_go = LetGo::by_the_test;
  std::function<void()> wake;  // the pending wake-up, when the test lets go
  int holds = 0;
  int handed_while_full = 0;
  any_io_executor executor;
};

// A reader in the shape Records looks for: full() and when_room(wake).
struct Reader {
  Seen& seen;
  void operator()(const Line& line) {
    if (full()) ++seen.handed_while_full;
    seen.lines.push_back(line.N);
  }
  bool full() const { return seen.lines.size() >= seen.full_at; }
  void when_room(std::function<void()> wake) {
    ++seen.holds;
    Seen& s = seen;
    auto room = [&s, wake = std::move(wake)] {
      s.full_at += s.every;
      wake();
    };
    switch (seen.let_go) {
      case Seen::LetGo::at_once:
        return room();
      case Seen::LetGo::posted:
        return boost::asio::post(seen.executor, room);
      case Seen::LetGo::after_a_while:
        boost::asio::co_spawn(
            seen.executor,
            [room]() -> awaitable<void> {
              co_await tests::sleep_for(2ms);
              room();
            },
            detached);
        return;
      case Seen::LetGo::by_the_test:
        seen.wake = std::move(room);
        return;
    }
  }
};

}  // namespace

// While held, nothing more is read: the rows stop, and the server, its socket's buffers full, waits on its send.
TEST(RowHold, AHeldListingStopsTheServerOnItsSendAndEveryRowComesOnceInOrderWhenLetGo) {
  tests::FreshDatabase db;
  pg::ThreadConnections connections(tests::settings_for(db), 2);
  constexpr int64_t count = 200'000;
  tests::run_until_done([&](any_io_executor ex) -> awaitable<void> {
    pg::Records records(connections, date::locate_zone("UTC"));
    Seen seen;
    seen.executor = ex;
    seen.full_at = 1000;
    Result<void> read = fail("not ended");
    bool ended = false;
    auto reading = [&]() -> awaitable<void> {
      const std::vector<orm::Value> args{count};
      Reader reader{seen};
      read = co_await records.each_raw<Line>(lines_sql, args, reader);
      ended = true;
    };
    boost::asio::co_spawn(ex, reading, detached);
    const auto full = [&] { return static_cast<bool>(seen.wake); };
    EXPECT_TRUE(co_await eventually(full));
    EXPECT_EQ(seen.lines.size(), 1000u);
    const std::string pid = db.sql("SELECT coalesce(max(pid), 0) FROM pg_stat_activity WHERE datname = '" +
                                   db.name() + "' AND query LIKE '%generate_series%' AND pid <> pg_backend_pid()");
    EXPECT_NE(pid, "0");
    const auto server_blocked = [&] { return wait_of(db, pid) == "ClientWrite"; };
    EXPECT_TRUE(co_await eventually(server_blocked)) << "the server's wait: " << wait_of(db, pid);
    // A second later the server still waits on its send (a client that read on would have taken every row by then)
    // and nothing more came.
    co_await tests::sleep_for(1s);
    EXPECT_EQ(wait_of(db, pid), "ClientWrite");
    EXPECT_EQ(seen.lines.size(), 1000u);
    EXPECT_FALSE(ended);
    seen.full_at = std::numeric_limits<std::size_t>::max();
    if (seen.wake) seen.wake();
    const auto read_ended = [&] { return ended; };
    EXPECT_TRUE(co_await eventually(read_ended));
    EXPECT_TRUE(read.ok()) << (read ? "" : read.error());
    EXPECT_EQ(seen.lines, one_to(count));
    EXPECT_EQ(seen.holds, 1);
    EXPECT_EQ(seen.handed_while_full, 0);
  });
}

// However often the reader fills up and however it makes room (inside when_room, from a handler of its own, a
// while later), it is never handed a line while full, and it gets every line once, in order.
TEST(RowHold, AReaderThatFillsUpEveryFewRowsGetsEveryRowOnceInOrder) {
  tests::FreshDatabase db;
  pg::ThreadConnections connections(tests::settings_for(db), 2);
  constexpr int64_t count = 20'000;
  struct Case {
    std::size_t every;
    Seen::LetGo let_go;
  };
  const std::vector<Case> cases = {
      {1, Seen::LetGo::at_once},
      {1, Seen::LetGo::posted},
      {7, Seen::LetGo::posted},
      {500, Seen::LetGo::after_a_while},
      {count, Seen::LetGo::posted},  // full after the last line: the end of the read waits for room
  };
  for (const Case& c : cases) {
    tests::run_until_done([&](any_io_executor ex) -> awaitable<void> {
      pg::Records records(connections, date::locate_zone("UTC"));
      Seen seen;
      seen.executor = ex;
      seen.full_at = seen.every = c.every;
      seen.let_go = c.let_go;
      const std::vector<orm::Value> args{count};
      Reader reader{seen};
      Result<void> read = co_await records.each_raw<Line>(lines_sql, args, reader);
      EXPECT_TRUE(read.ok()) << (read ? "" : read.error());
      EXPECT_EQ(seen.lines, one_to(count)) << "every " << c.every;
      EXPECT_EQ(seen.holds, static_cast<int>(count / c.every)) << "every " << c.every;
      EXPECT_EQ(seen.handed_while_full, 0) << "every " << c.every;
    });
  }
}

// A connection whose listing is held takes no short query: the short query opens another connection of the set
// and answers while the listing is still held.
TEST(RowHold, AShortQueryAnswersOnAnotherConnectionWhileAListingIsHeld) {
  tests::FreshDatabase db;
  constexpr int count = 200'000;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db), 1);
    auto hold = std::make_shared<pg::RowHold>();
    int rows = 0;
    std::string listing_pid, short_pid;
    bool short_done = false, listing_done = false;
    auto short_query = [&]() -> awaitable<void> {
      const pg::RowHandler on_row = [&](const orm::PgResult& row) { short_pid = std::string(row.value(0, 0)); };
      auto r = co_await set.query("SELECT pg_backend_pid()::text", tests::no_params, on_row);
      EXPECT_TRUE(r.ok()) << r.error();
      short_done = true;
    };
    const pg::RowHandler on_row = [&](const orm::PgResult& row) {
      if (listing_pid.empty()) listing_pid = std::string(row.value(0, 0));
      if (++rows != 100) return;
      hold->hold();
      boost::asio::co_spawn(ex, short_query, detached);  // at once, while the connection still answers
    };
    auto listing = [&]() -> awaitable<void> {
      const orm::Params params{int4(count)};
      auto r = co_await set.query(pid_lines_sql, params, on_row, pg::ConnectionSet::Length::listing,
                                  pg::ConnectionSet::Resend::when_lost, {}, hold);
      EXPECT_TRUE(r.ok()) << r.error();
      listing_done = true;
    };
    boost::asio::co_spawn(ex, listing, detached);
    const auto answered = [&] { return short_done; };
    EXPECT_TRUE(co_await eventually(answered, 10s));
    EXPECT_EQ(rows, 100);  // still held
    EXPECT_FALSE(short_pid.empty());
    EXPECT_NE(short_pid, listing_pid);
    EXPECT_EQ(set.open_connections(), 2u);
    hold->let_go();
    const auto both_done = [&] { return listing_done && short_done; };
    EXPECT_TRUE(co_await eventually(both_done));
    EXPECT_EQ(rows, count);
    set.close();
  });
}

// The deadline counts the server's time only: a hold longer than the deadline cancels nothing, and the deadline
// goes on once the hold ends, so a statement that then runs past what was left of it is still cancelled.
TEST(RowHold, TheDeadlineStandsStillWhileTheRowsAreHeld) {
  tests::FreshDatabase db;
  constexpr int count = 100'000;
  // The rows after the hold must come within it.
  constexpr auto deadline = tests::sanitizer_margin(std::chrono::seconds(2));
  struct Case {
    int pause_at_end;  // seconds the server sleeps before the last line, after the hold
    bool ends;
  };
  for (const Case& c : {Case{0, true}, Case{2 * static_cast<int>(deadline.count()), false}}) {
    tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
      auto connection = pg::AsyncConnection::make(ex, tests::settings_for(db, deadline));
      auto hold = std::make_shared<pg::RowHold>();
      int rows = 0;
      const pg::RowHandler on_row = [&](const orm::PgResult&) {
        if (++rows == 100) hold->hold();
      };
      Result<void> read = fail("not ended");
      bool ended = false;
      auto reading = [&]() -> awaitable<void> {
        const orm::Params params{int4(count), int4(c.pause_at_end)};
        read =
            co_await connection->query(pid_lines_pause_sql, params, on_row, pg::AsyncConnection::Sync::own, hold);
        ended = true;
      };
      boost::asio::co_spawn(ex, reading, detached);
      const auto held = [&] { return hold->held(); };
      EXPECT_TRUE(co_await eventually(held));
      co_await tests::sleep_for(deadline + 1s);
      EXPECT_FALSE(ended);
      EXPECT_EQ(rows, 100);
      hold->let_go();
      const auto read_ended = [&] { return ended; };
      EXPECT_TRUE(co_await eventually(read_ended));
      if (c.ends) {
        EXPECT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(rows, count);
      } else {
        EXPECT_EQ(read.ok() ? "ok" : read.error(), pg::deadline_text(deadline));
      }
      connection->close();
    });
  }
}

// A backend ended while its rows are held (blocked on its send, it ends without a word) fails the read with the
// broken connection's text, though the reader never lets go; the held rows are not handed over.
TEST(RowHold, AHeldListingWhoseBackendEndsFailsWithTheBrokenConnectionsText) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto connection = pg::AsyncConnection::make(ex, tests::settings_for(db));
    auto hold = std::make_shared<pg::RowHold>();
    int rows = 0;
    std::string pid;
    const pg::RowHandler on_row = [&](const orm::PgResult& row) {
      if (pid.empty()) pid = std::string(row.value(0, 0));
      if (++rows == 100) hold->hold();
    };
    Result<void> read = fail("not ended");
    bool ended = false;
    auto reading = [&]() -> awaitable<void> {
      const orm::Params params{int4(200'000)};
      read = co_await connection->query(pid_lines_sql, params, on_row, pg::AsyncConnection::Sync::own, hold);
      ended = true;
    };
    boost::asio::co_spawn(ex, reading, detached);
    const auto server_blocked = [&] { return hold->held() && wait_of(db, pid) == "ClientWrite"; };
    EXPECT_TRUE(co_await eventually(server_blocked));
    EXPECT_EQ(db.sql("SELECT pg_terminate_backend(" + pid + ")"), "t");
    const auto read_ended = [&] { return ended; };
    EXPECT_TRUE(co_await eventually(read_ended));
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(rows, 100);
    EXPECT_TRUE(connection->broken());
    // What a later query is told is the broken connection's text, the same that the held read got.
    auto late = co_await connection->query("SELECT 1", tests::no_params, tests::no_rows);
    EXPECT_EQ(late.ok() ? "ok" : late.error(), std::string(pg::not_sent_text) + (read ? "ok" : read.error()));
  });
}

// A caller that goes away while its rows are held (its loop ends with it still waiting) leaves nothing behind: the
// connection ends with the loop, and so does its backend, though the hold was never let go.
TEST(RowHold, AHeldListingWhoseCallerGoesAwayEndsWithItsLoop) {
  tests::FreshDatabase db;
  auto hold = std::make_shared<pg::RowHold>();
  int rows = 0;
  std::string pid;
  const pg::RowHandler on_row = [&](const orm::PgResult& row) {
    if (pid.empty()) pid = std::string(row.value(0, 0));
    if (++rows == 100) hold->hold();
  };
  const orm::Params params{int4(200'000)};
  tests::run_until_done([&](any_io_executor ex) -> awaitable<void> {
    auto connection = pg::AsyncConnection::make(ex, tests::settings_for(db));
    auto reading = [&, connection]() -> awaitable<void> {
      Result<void> read =
          co_await connection->query(pid_lines_sql, params, on_row, pg::AsyncConnection::Sync::own, hold);
      ADD_FAILURE() << "the read ended: " << (read ? "ok" : read.error());
    };
    boost::asio::co_spawn(ex, reading, detached);
    const auto server_blocked = [&] { return hold->held() && wait_of(db, pid) == "ClientWrite"; };
    EXPECT_TRUE(co_await eventually(server_blocked));
  });
  EXPECT_EQ(rows, 100);
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::string left = "1";
  while (left != "0" && std::chrono::steady_clock::now() < until) {
    left = db.sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, "0");
}
