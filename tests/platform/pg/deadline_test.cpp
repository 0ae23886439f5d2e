// A statement that runs past its deadline: its caller goes on with the deadline's text, the statement is
// cancelled on the server, and the connection answers the next query; or, when the statement does not stop, the
// connection is given up a deadline after the cancel; and while the database is frozen, every read still ends by
// its deadline.
#include "platform/pg/async_connection.hpp"

#include <gtest/gtest.h>

#include "support/freeze.hpp"
#include "relay.hpp"
#include "loop.hpp"
#include "platform/pg/connection_set.hpp"
#include "platform/orm/values.hpp"
#include "platform/pg/texts.hpp"
#include "support/sanitized.hpp"

using namespace selatan;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::any_io_executor;

TEST(Deadline, AStatementPastItsDeadlineIsCancelledAndTheConnectionAnswersTheNextQuery) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    auto c = pg::AsyncConnection::make(ex, tests::settings_for(db, 300ms));
    auto pid_of = [&]() -> awaitable<std::string> {
      std::string pid;
      const pg::RowHandler on_row = [&](const orm::PgResult& row) { pid = std::string(row.value(0, 0)); };
      auto r = co_await c->query("SELECT pg_backend_pid()::text", tests::no_params, on_row);
      EXPECT_TRUE(r.ok()) << r.error();
      co_return pid;
    };
    const std::string pid = co_await pid_of();
    auto slept = co_await c->query("SELECT pg_sleep(5)", tests::no_params, tests::no_rows);
    EXPECT_EQ(slept.ok() ? "ok" : slept.error(), pg::deadline_text(300ms));
    // The next query waits for the cancelled statement to come back, then runs on the same backend: had the
    // statement not been cancelled, the connection would have been given up a deadline later.
    EXPECT_EQ(co_await pid_of(), pid);
    EXPECT_FALSE(c->broken());
    c->close();
  });
}

TEST(Deadline, AConnectionWhoseStatementDoesNotStopWhenCancelledIsGivenUp) {
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    tests::Relay relay(ex, std::stoi(tests::test_setting("DB_PORT")), tests::Relay::Later::swallowed);
    pg::ConnectionOptions settings{db.conninfo() + " port=" + std::to_string(relay.port()), 10s, 300ms};
    auto c = pg::AsyncConnection::make(ex, settings);
    EXPECT_TRUE((co_await c->connect()).ok());
    auto slept = co_await c->query("SELECT pg_sleep(3)", tests::no_params, tests::no_rows);
    EXPECT_EQ(slept.ok() ? "ok" : slept.error(), pg::deadline_text(300ms));
    // The next query waits for the drain, which ends when the connection is given up: it was never sent.
    auto next = co_await c->query("SELECT 1", tests::no_params, tests::no_rows);
    EXPECT_EQ(next.ok() ? "ok" : next.error(), std::string(pg::not_sent_text) + pg::not_stopped_text(300ms));
    EXPECT_TRUE(c->broken());
    relay.stop();
  });
}

// Every backend of the database stopped (SIGSTOP), the new ones too, as they come: every short read of the set ends
// by its deadline from when it was asked (a listing by its deadline from when it has its connection), whether its
// statement runs on a frozen backend, waits behind one, waits for a connection that cannot open or for one draining
// after a cancel that the frozen backend cannot take. Once the backends go on, the set reads again.
TEST(Deadline, EveryReadEndsByItsDeadlineWhileTheDatabaseIsFrozen) {
  tests::FreshDatabase db;
  constexpr auto deadline = 1s;
  constexpr auto margin = tests::sanitizer_margin(std::chrono::milliseconds(400ms));
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db, deadline), 2);
    auto warm = co_await set.query("SELECT 1", tests::no_params, tests::no_rows);
    EXPECT_TRUE(warm.ok()) << warm.error();
    constexpr int reads = 16;
    std::vector<std::chrono::steady_clock::duration> took(reads);
    std::vector<std::string> outcomes(reads);
    int ended = 0;
    {
      tests::Freeze freeze(db);
      for (int i = 0; i < reads; ++i) {
        auto read = [&, i]() -> awaitable<void> {
          const auto asked = std::chrono::steady_clock::now();
          auto r = co_await set.query("SELECT 1", tests::no_params, tests::no_rows,
                                      i % 4 == 3 ? pg::ConnectionSet::Length::listing
                                                 : pg::ConnectionSet::Length::short_query);
          took[i] = std::chrono::steady_clock::now() - asked;
          outcomes[i] = r ? "ok" : r.error();
          ++ended;
        };
        boost::asio::co_spawn(ex, read, boost::asio::detached);
        if (i % 2 == 1) co_await tests::sleep_for(150ms);  // some in one turn, some on connections opened since
      }
      while (ended < reads) co_await tests::sleep_for(10ms);
      EXPECT_GT(freeze.stopped(), 1u);
    }
    // A listing's deadline counts from when it has a connection of its own; the reads that hold the connections
    // meanwhile end by theirs, so it has one within a deadline more.
    for (int i = 0; i < reads; ++i) {
      const bool listing = i % 4 == 3;
      EXPECT_LT(took[i], (listing ? 2 * deadline : deadline) + margin)
          << "read " << i << ": " << outcomes[i] << " after " << std::chrono::duration<double>(took[i]).count()
          << " s";
    }
    bool read_again = false;
    for (int i = 0; i < 50 && !read_again; ++i) {
      auto r = co_await set.query("SELECT 1", tests::no_params, tests::no_rows);
      read_again = r.ok();
      if (!read_again) co_await tests::sleep_for(100ms);
    }
    EXPECT_TRUE(read_again) << "no read succeeded once the backends went on";
    set.close();
  });
}
