// One statement on its way through a pipelined connection: where its rows go, what came of it, and how its
// caller, waiting for it, is woken. Its deadline runs from when it reaches the head of its connection's pipeline
// (the server works on it then), not from when it was queued behind others, and stands still while its reader
// holds its rows; a read may also have a latest end of its own, by which it is given up wherever it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/asio/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/orm/connection.hpp"
#include "platform/pg/row_hold.hpp"

namespace selatan::pg {

// Takes one row of a query, as a one-row result. It may throw: the rest of the rows are dropped and the
// exception goes to the query's caller.
using RowHandler = std::function<void(const orm::PgResult& row)>;
// Drops what the rows handed over so far made, before they are handed over again from the first.
using StartOver = std::function<void()>;

// What a command gives back: the rows it returned (INSERT ... RETURNING), whole and in text form, and the
// number of rows it inserted, updated or deleted.
struct Command {
  orm::PgResult rows;
  int64_t affected = 0;
};

struct PendingQuery {
  using Clock = std::chrono::steady_clock;

  PendingQuery(boost::asio::any_io_executor executor, RowHandler rows, bool one_row_at_a_time)
      : on_row(std::move(rows)), single_row(one_row_at_a_time), wake(std::move(executor)) {}

  RowHandler on_row;      // empty for commands and for statements nobody waits for
  bool single_row;        // rows one at a time, in binary form (queries), or whole, in text form (commands)
  Clock::time_point deadline = Clock::time_point::max();  // set when it reaches the head
  // A read's latest end: given up when the server has not started on it by then, and its deadline never ends
  // later (a resumed hold aside).
  Clock::time_point until = Clock::time_point::max();
  // A read taken back (failed with moved_text) when it still waits behind another statement and its connection
  // has heard nothing for this long; zero: never.
  std::chrono::milliseconds move_after{0};
  bool rows_came = false;
  bool started = false;   // has reached the head of its connection's pipeline
  std::shared_ptr<RowHold> hold;  // its reader's hold on its rows, when the reader may hold them
  bool paused = false;            // its deadline stands still while the rows are held...
  Clock::duration left{};         // ...with this much of it left
  std::string statement;  // the prepared statement's name; empty when it was not prepared
  bool batched = false;   // a read that shares its sync with the reads sent beside it
  bool skipped = false;   // batched behind a read that failed: the server skipped it, and it is sent again
  // A write: its caller waits for the server's verdict, past the deadline if need be (the statement is
  // cancelled then), so that it is never told "failed" about a write that commits.
  bool write = false;
  bool cancel_asked = false;
  std::optional<std::string> transaction;  // a write's transaction id, the first result of its pipeline
  bool verdict_unknown = false;  // a write's connection ended before the server said whether it committed

  std::optional<std::string> error;    // the first failure
  std::exception_ptr thrown;           // what on_row threw
  std::optional<Command> command;      // a command's outcome
  bool done = false;                   // its caller may go on
  bool abandoned = false;              // its caller went on before its last result: the rest are dropped
  boost::asio::steady_timer wake;

  // Its rows wait: its reader holds them and still takes them.
  bool held() const { return hold && hold->held() && !abandoned && !thrown && on_row; }

  void fail(std::string text) {
    if (!error) error = std::move(text);
  }
  void finish() {
    done = true;
    wake.cancel();
  }
};

}  // namespace selatan::pg
