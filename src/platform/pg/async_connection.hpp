// One libpq connection in pipeline mode, driven by the executor of one I/O thread. The queries of many coroutines
// share it: each is sent at once and the results that come back in order are handed to the query they belong to.
// A command has a sync of its own, so that a failed statement fails only itself. Reads sent in one turn of the
// loop share one sync, so that the server answers them in one go: a read that the server skipped because one
// before it in that batch failed is sent again, on a sync of its own. Every wait is bounded: the
// connect by its deadline, a query by its deadline, after which its statement is cancelled and the connection
// drained, or given up when the server does not answer; a read may also have a latest end of its own, by which it
// is given up wherever it still waits (for the connect, a drain, the statements ahead of it). The first query does
// not open the connection itself: the opening runs on its own, and each caller waits for it within its own bounds. A connection that breaks fails every query in flight and
// is never used again.
//
// A query's deadline runs from when it reaches the head of the pipeline, so time spent queued behind others does
// not count against it, and the statement cancelled at a deadline is always the one whose deadline passed. A
// write (exec) is never answered on a guess: past its deadline it is cancelled and its caller waits for the
// server to say whether it ran; when the connection ends first, its backend is ended from a connection of its own
// and the outcome is read from the server's record of its transaction (txid_status), asked only of a server with
// the identity (system identifier and timeline, read when the connection opened) of the one the write was sent
// to; a write whose fate no such server tells fails with its outcome unknown.
//
// A query's reader may hold its rows (RowHold): the connection then takes no further result from libpq and reads
// nothing from the socket until the hold ends, so that the rows wait in the server, which blocks on its send once
// the socket's buffers are full; statements still go out meanwhile. The query's deadline stands still while its
// rows are held. A held connection looks at its socket every second, so that a server that ended meanwhile still
// fails the query.
//
// Every call is made on the connection's executor, whose io_context one thread runs; nothing here locks. A query
// is awaited at once: its text and parameters are read until it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/orm/connection.hpp"
#include "platform/pg/pending_query.hpp"
#include "platform/pg/connection_options.hpp"
#include "platform/pg/server_identity.hpp"
#include "platform/pg/statements.hpp"
#include "platform/pg/wake_up.hpp"
#include "platform/result/result.hpp"

namespace selatan::pg {

// A read's latest end and when it is taken back from behind a stalled statement (AsyncConnection::query).
struct ReadBounds {
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds move_after{0};
};

class AsyncConnection : public std::enable_shared_from_this<AsyncConnection> {
 public:
  // Nothing is opened yet: connect() or the first query opens it.
  static std::shared_ptr<AsyncConnection> make(boost::asio::any_io_executor executor, ConnectionOptions settings);
  ~AsyncConnection();
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  // Connects within the connect deadline and enters non-blocking pipeline mode. Queries made meanwhile wait for
  // it and fail with its text when it fails.
  boost::asio::awaitable<Result<void>> connect();

  // Runs a statement that only reads, prepared once per connection, with binary results handed to on_row one row
  // at a time.
  // Fails with the server's text ("ERROR: ... (SQLSTATE ...)"), the deadline's, or the broken connection's;
  // a text that opens with not_sent_text means the server never saw it. What on_row throws goes on to the caller.
  // A short read shares the sync of the reads sent in the same turn (the server answers them together, and their
  // deadlines run from when the first of them reaches the head); a listing has a sync of its own, so that its
  // rows come as they are made and its deadline counts only its own time.
  // hold, when given, is the reader's hold on the rows: on_row may hold them, and no row comes until it lets go.
  // until, when given, is the read's latest end: wherever it still waits then (for the connect, a drain, the
  // statements ahead of it) it fails with unanswered_text, and its deadline at the head ends no later.
  // move_after, when not zero: a read that still waits behind another statement, with no row yet, while the
  // connection has heard nothing for that long (the statement ahead waits on a lock, say) fails with moved_text,
  // to be sent elsewhere; what the server later makes of it is dropped.
  enum class Sync { shared, own };
  using Clock = std::chrono::steady_clock;
  using Bounds = ReadBounds;
  boost::asio::awaitable<Result<void>> query(std::string_view sql, const orm::Params& params, RowHandler on_row,
                                             Sync sync = Sync::shared, std::shared_ptr<RowHold> hold = nullptr,
                                             Bounds bounds = {});
  // Runs a write, prepared once per connection; its rows come back whole, in text form, with the count of rows
  // it touched. It succeeds only if it committed and fails only if it did not (learned from the server after a
  // lost connection), with one exception: a failure with outcome_unknown set, whose text opens with
  // verdict_unknown_text_opening, when the server the write was sent to could not be asked (silent through the
  // drain and the verdict's tries, or another server answering in its place). Send it where nothing else is in
  // flight: it is cancelled at its deadline, and a cancel reaches whatever the backend runs.
  boost::asio::awaitable<Result<Command>> exec(std::string_view sql, const orm::Params& params);

  // Fails whatever is in flight or waiting and ends the connection.
  void close();

  bool broken() const { return state_ == State::broken; }
  // Takes queries without a connect or a drain to wait for first.
  bool ready() const { return state_ == State::ready; }
  // Waits for the statements in flight to come back after a cancel before it takes new ones.
  bool draining() const { return state_ == State::draining; }
  // Ready, and nothing is in flight or owed on it.
  bool idle() const { return state_ == State::ready && steps_.empty(); }
  // The queries whose callers wait on this connection, for its connect or their results.
  std::size_t in_flight() const { return callers_; }
  // Has statements outstanding and has heard nothing from the server for that long: its head statement waits on
  // something (a lock, a slow plan), and whatever is sent behind it waits as well.
  bool stalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds quiet) const {
    return !steps_.empty() && now - last_heard_ > quiet;
  }
  // The head statement's reader holds its rows: nothing is read until it lets go, and whatever is sent behind it
  // waits as well.
  bool held() const { return !steps_.empty() && steps_.front().query && steps_.front().query->held(); }
  // Reads went out since the last sync: one more joins their batch without a send of its own.
  bool batch_open() const { return batch_open_; }
  // The server this connection reached, read when it opened; none when the server would not tell.
  const std::optional<ServerIdentity>& server() const { return server_; }
  // For tests: takes the server for another one (a standby promoted since, say), whose transaction ids name other
  // transactions: the fate of a write whose connection ends is then never asked of the server that answers.
  void suppose_server(std::optional<ServerIdentity> other) { server_ = std::move(other); }

 private:
  enum class State { fresh, connecting, ready, draining, broken };
  // One result that the pipeline owes: a prepare, a run, or the sync that ends a query (or a batch of reads:
  // then it has no query).
  struct Step {
    enum Kind { prepare, transaction_id, run, sync } kind;
    std::shared_ptr<PendingQuery> query;
    bool failed = false;  // a sync's step failed (an error at commit): libpq ends that error with a null result
  };

  AsyncConnection(boost::asio::any_io_executor executor, ConnectionOptions settings);

  // The caller's side (async_connection.cpp).
  boost::asio::awaitable<Result<void>> wait_usable(Clock::time_point until = Clock::time_point::max());
  boost::asio::awaitable<std::shared_ptr<PendingQuery>> run(std::string_view sql, const orm::Params& params,
                                                            RowHandler on_row, bool single_row, bool batched,
                                                            std::shared_ptr<RowHold> hold, Bounds bounds,
                                                            Result<void>& sent);
  std::shared_ptr<PendingQuery> pending(RowHandler on_row, bool single_row, std::shared_ptr<RowHold> hold);
  Result<void> send(const std::shared_ptr<PendingQuery>& q, std::string_view sql, const orm::Params& params);
  Result<void> sent_failed(const std::shared_ptr<PendingQuery>& q, bool sent);
  bool end_batch();
  bool send_transaction_id(const std::shared_ptr<PendingQuery>& q);
  boost::asio::awaitable<Result<Command>> learn_verdict(std::shared_ptr<PendingQuery> q);
  void send_deallocate(const std::string& statement);
  boost::asio::awaitable<void> wait_for(PendingQuery& q);
  bool waits_behind_stalled(const PendingQuery& q, Clock::time_point now) const;
  void break_connection(std::string text);
  void end_connection();

  // Opening (connection_opening.cpp).
  void start_connecting();
  boost::asio::awaitable<Result<void>> opening();
  boost::asio::awaitable<Result<void>> open();
  // One try at the servers of conninfo, for up to limit_after.
  boost::asio::awaitable<Result<void>> open_at(const std::string& conninfo, std::chrono::milliseconds limit_after);
  boost::asio::awaitable<Result<void>> wait_opening(boost::asio::posix::stream_descriptor::wait_type what,
                                                    const bool& overdue);
  boost::asio::awaitable<Result<void>> read_identity(const bool& overdue);
  Result<void> watch_socket();
  void close_socket();

  // Reading and writing (connection_io.cpp).
  boost::asio::awaitable<void> read_loop(std::shared_ptr<AsyncConnection> self);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<AsyncConnection> self);
  void flush_soon();
  void flush();
  void take_results();
  void take(pg_result* raw);
  void take_end_of_step();
  void take_failure(Step& step, pg_result* raw);
  void take_row(PendingQuery& q, orm::PgResult row);
  void heard_notice(const pg_result* notice);
  void step_started();

  // Held rows (connection_hold.cpp).
  boost::asio::awaitable<void> wait_while_held();
  bool hung_up();
  void let_go_soon();
  void let_go();
  void abandon(PendingQuery& q);

  // Deadlines (connection_deadlines.cpp).
  void expire(PendingQuery& q);
  void cancel_head();
  void cancel_sent(Result<void> sent);
  void drain_ended();
  void pause_deadlines();
  void resume_deadlines();
  bool live() const { return state_ == State::ready || state_ == State::draining; }

  boost::asio::any_io_executor executor_;
  ConnectionOptions settings_;
  State state_ = State::fresh;
  pg_conn* conn_ = nullptr;
  int backend_pid_ = 0;  // the server process of this connection, once connected
  std::optional<ServerIdentity> server_;  // read when it opened
  // A duplicate of libpq's socket, which stays libpq's: closing ours never closes libpq's, and a socket number
  // that libpq closed and the system gave to another socket is never mistaken for this one.
  boost::asio::posix::stream_descriptor socket_;
  std::deque<Step> steps_;
  Statements statements_;
  // Statements to deallocate once the results at hand are read: libpq must not take a new statement between a
  // result and the null result that ends its step.
  std::vector<std::string> to_deallocate_;
  std::size_t callers_ = 0;
  // When the server last sent a result, or when statements went out to an idle connection.
  std::chrono::steady_clock::time_point last_heard_;
  std::string broken_text_;
  bool connect_failed_ = false;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool batch_open_ = false;  // reads went out after the last sync
  bool cancelling_ = false;
  bool server_gone_ = false;  // the server hung up while rows were held: what it sent is read to the end
  // The server's FATAL, once it sent one: it ended the session there, and read nothing sent after what it answered.
  std::optional<std::string> ended_by_server_;
  WakeUp usable_;
  boost::asio::steady_timer drain_limit_;
  boost::asio::steady_timer hold_wait_;  // the reading's wait while rows are held
};

}  // namespace selatan::pg
