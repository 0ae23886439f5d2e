// Runs a test's coroutine on an io_context of its own, on the calling thread, until it and everything it started
// have ended; what the coroutine throws comes back to the test. Every wait of the connections is bounded, so a
// loop still running after `limit` has something hanging: the test fails, and the loop is dropped.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "platform/asio/asio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pg/pending_query.hpp"
#include "platform/pg/connection_options.hpp"
#include "support/database.hpp"

namespace selatan::tests {

template <class Body>
void run_loop(Body&& body, std::chrono::seconds limit = std::chrono::seconds(120)) {
  boost::asio::io_context io;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failed = e; });
  io.run_for(limit);
  if (!io.stopped()) ADD_FAILURE() << "still running after " << limit.count() << " s";
  if (failed) std::rethrow_exception(failed);
}

// Runs a test's coroutine until it ends, then ends the loop with whatever it still holds (connections kept open
// for later queries end with it); what the coroutine throws comes back to the test.
template <class Body>
void run_until_done(Body&& body, std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::exception_ptr failed;
  bool done = false;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
      failed = e;
      done = true;
      io.stop();
    });
    io.run_for(limit);
  }
  if (!done) ADD_FAILURE() << "still running after " << limit.count() << " s";
  if (failed) std::rethrow_exception(failed);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// g++ 12 may destroy a lambda's captures twice when the lambda is made in the expression that a co_await awaits:
// the tests make row handlers and parameters before the co_await that passes them.
inline const pg::RowHandler no_rows = [](const orm::PgResult&) {};
inline const orm::Params no_params;

inline pg::ConnectionOptions settings_for(const FreshDatabase& db,
                                 std::chrono::milliseconds query_deadline = std::chrono::seconds(30)) {
  return pg::ConnectionOptions{db.conninfo(), std::chrono::seconds(10), query_deadline};
}

}  // namespace selatan::tests
