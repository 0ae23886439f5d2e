// A statement that runs past its deadline: its caller goes on with the deadline's text, the statement is
// cancelled on the server, and the connection answers the next query; or, when the statement does not stop, the
// connection is given up a deadline after the cancel.
#include "platform/pg/async_connection.hpp"

#include <gtest/gtest.h>

#include "relay.hpp"
#include "loop.hpp"
#include "platform/orm/values.hpp"
#include "platform/pg/texts.hpp"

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
