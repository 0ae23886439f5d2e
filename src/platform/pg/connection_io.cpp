// A pipelined connection's reading and writing: the socket waited on for input while the connection lives (and
// its head statement's rows are not held) and for output while libpq holds unsent bytes, and each result handed
// to the statement the pipeline owes it to.
#include "platform/pg/async_connection.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pg/texts.hpp"

namespace selatan::pg {
namespace {

using boost::asio::posix::stream_descriptor;

int64_t affected_rows(pg_result* r) {
  const char* n = PQcmdTuples(r);
  int64_t count = 0;
  std::from_chars(n, n + std::strlen(n), count);
  return count;
}

std::string wait_failed(const boost::system::error_code& ec) {
  return "waiting for the server failed: " + ec.message();
}

}  // namespace

// While the head statement's rows are held, nothing is read: the input waits in the socket, and the server blocks
// on its send once the socket's buffers are full. When the hold ends, the results libpq has already are taken
// first, which may need no read at all.
boost::asio::awaitable<void> AsyncConnection::read_loop(std::shared_ptr<AsyncConnection> self) {
  while (self->live()) {
    if (held() && !server_gone_) {
      co_await wait_while_held();
      take_results();
      continue;
    }
    boost::system::error_code ec;
    co_await socket_.async_wait(stream_descriptor::wait_read,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!live()) break;
    if (ec) {
      break_connection(wait_failed(ec));
      break;
    }
    if (held() && !server_gone_) continue;  // held meanwhile (by results taken after a write)
    if (!PQconsumeInput(conn_)) {
      take_results();  // what came before the end (a backend's last error) still goes to its statement
      break_connection(client_text(conn_));
      break;
    }
    take_results();
    // The server's last words to an idle session: it is over, whether or not its end has come in yet.
    if (live() && steps_.empty() && ended_by_server_) {
      break_connection(*ended_by_server_);
      break;
    }
  }
}

boost::asio::awaitable<void> AsyncConnection::write_loop(std::shared_ptr<AsyncConnection> self) {
  while (live()) {
    boost::system::error_code ec;
    co_await socket_.async_wait(stream_descriptor::wait_write,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!live()) break;
    if (ec) {
      break_connection(wait_failed(ec));
      break;
    }
    const int left = PQflush(conn_);
    if (left < 0) {
      break_connection(client_text(conn_));
      break;
    }
    take_results();  // libpq reads whatever the server sent while it could not write
    if (left == 0) break;
  }
  self->writing_ = false;
}

// libpq's sync pushes what the socket takes at once; the rest goes out from here, after the handler that sent
// (never from inside the reading of results), and as the socket becomes writable.
void AsyncConnection::flush_soon() {
  if (flush_posted_) return;
  flush_posted_ = true;
  boost::asio::post(executor_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void AsyncConnection::flush() {
  if (!live()) return;
  if (!end_batch()) return break_connection(client_text(conn_));
  if (writing_) return;
  const int left = PQflush(conn_);
  if (left < 0) return break_connection(client_text(conn_));
  take_results();
  if (left == 0 || !live()) return;
  writing_ = true;
  boost::asio::co_spawn(executor_, write_loop(shared_from_this()), boost::asio::detached);
}

// Stops before the next result while the head statement's rows are held: libpq keeps what it has read.
void AsyncConnection::take_results() {
  while (live() && !steps_.empty() && !held() && !PQisBusy(conn_)) {
    take(PQgetResult(conn_));
    if (live() && PQstatus(conn_) == CONNECTION_BAD) return break_connection(client_text(conn_));
  }
  if (live() && held()) pause_deadlines();
  for (const auto& statement : std::exchange(to_deallocate_, {}))
    if (live()) send_deallocate(statement);
  if (live() && steps_.empty()) {
    statements_.settle();
    drain_ended();
  }
}

void AsyncConnection::take(pg_result* raw) {
  last_heard_ = std::chrono::steady_clock::now();
  if (!raw) return take_end_of_step();
  orm::PgResult result(raw);
  Step& step = steps_.front();
  std::shared_ptr<PendingQuery> q = step.query;
  switch (PQresultStatus(raw)) {
    case PGRES_PIPELINE_SYNC:
      if (step.kind != Step::sync) return break_connection(std::string(out_of_step_text));
      steps_.pop_front();
      if (q) q->finish();
      return step_started();
    case PGRES_SINGLE_TUPLE:
      return take_row(*q, std::move(result));
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      if (step.kind == Step::transaction_id && PQntuples(raw) == 1) q->transaction = PQgetvalue(raw, 0, 0);
      if (step.kind == Step::run && !q->single_row) {
        const int64_t affected = affected_rows(raw);
        q->command.emplace(Command{std::move(result), affected});
      }
      return;
    case PGRES_PIPELINE_ABORTED:
      if (q->batched && !q->error) {
        q->skipped = true;
        return;
      }
      return q->fail(std::string(aborted_text));
    default:
      return take_failure(step, raw);
  }
}

// libpq's null result ends a prepare's or a run's results (a batched read is done then), or an error at a sync (a commit that failed); a sync
// itself ends with its own result.
void AsyncConnection::take_end_of_step() {
  Step& step = steps_.front();
  if (step.kind == Step::sync) {
    if (!step.failed) return break_connection(std::string(out_of_step_text));
    step.failed = false;
    return;
  }
  std::shared_ptr<PendingQuery> q = std::move(step.query);
  steps_.pop_front();
  if (q->batched) q->finish();  // a read is whole at the end of its results; its batch's sync is no part of it
  step_started();
}

void AsyncConnection::take_row(PendingQuery& q, orm::PgResult row) {
  if (q.abandoned || q.thrown || !q.on_row) return;  // dropped: nobody takes them any more
  q.rows_came = true;
  try {
    q.on_row(row);
  } catch (...) {
    q.thrown = std::current_exception();
  }
}

namespace {

bool severity_is(const pg_result* r, std::string_view severity) {
  const char* field = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  return field && std::string_view(field) == severity;
}

// The server's own ERROR: the statement failed and its transaction with it; the session goes on.
bool rolled_back(const pg_result* r) { return severity_is(r, "ERROR"); }

// The server's own FATAL: it ends the session. It answers in order, so it read nothing after what it answered before.
bool ended_session(const pg_result* r) { return severity_is(r, "FATAL"); }

}  // namespace

// Notices go where the settings send them, as libpq would word them; a FATAL one (a session ended while idle)
// also says that the connection is over.
void AsyncConnection::heard_notice(const pg_result* notice) {
  if (ended_session(notice)) ended_by_server_ = error_text(conn_, notice);
  if (settings_.on_notice) settings_.on_notice(PQresultErrorMessage(notice));
  else std::fputs(PQresultErrorMessage(notice), stderr);  // where libpq puts them unless told otherwise
}

// A failed prepare fails the statements sent under its name too, with its own text; a failed run has its
// statement prepared afresh next time (the old one is deallocated after the statements already sent with it).
void AsyncConnection::take_failure(Step& step, pg_result* raw) {
  std::shared_ptr<PendingQuery> q = step.query;
  std::string text = error_text(conn_, raw);
  const bool ended_before = ended_by_server_.has_value();  // this step came after the server's end: never read
  if (ended_session(raw) && !ended_before) ended_by_server_ = text;
  // Only the server's ERROR says that a write's transaction was rolled back. A session the server ends while the
  // write runs or commits (FATAL: a shutdown, an operator ending the backend) or a failure libpq makes itself (the
  // connection lost) tells nothing of its fate: a backend ended while it waits for a synchronous standby to confirm
  // the commit has committed already, and the standby may have it. Its fate is learned as a lost connection's is.
  // A FATAL that comes before the write itself was answered (its transaction's id, or the preparing, came first in
  // its pipeline) is the server's end ahead of it, and what libpq says of the steps after that end is of steps the
  // server never read: the write never ran, and it counts as never sent.
  if (q && q->write && !rolled_back(raw)) {
    const bool before_the_write = step.kind == Step::transaction_id || step.kind == Step::prepare;
    if (ended_before || (ended_session(raw) && before_the_write)) text = std::string(not_sent_text) + text;
    else q->verdict_unknown = true;
  }
  if (step.kind == Step::transaction_id) return q->fail(std::move(text));
  if (step.kind == Step::sync) {
    step.failed = true;
    if (q) q->fail(std::move(text));
    return;
  }
  if (step.kind == Step::prepare) {
    statements_.forget(q->statement);
    statements_.prepare_failed(q->statement, text);
    return q->fail(std::move(text));
  }
  if (const std::string* prepare_failure = statements_.prepare_failure(q->statement))
    return q->fail(*prepare_failure);
  q->fail(std::move(text));
  if (statements_.forget(q->statement)) to_deallocate_.push_back(q->statement);
}

// In pipeline mode, single-row mode is chosen for each statement when libpq starts on its results. A query's
// deadline starts when its first step comes to the head: the server works on it from then on.
void AsyncConnection::step_started() {
  if (!live() || steps_.empty()) return;
  const Step& next = steps_.front();
  if (next.kind == Step::run && next.query->single_row) PQsetSingleRowMode(conn_);
  PendingQuery* q = next.query.get();
  if (!q || q->started) return;
  // The reads of a batch reach the server together: the server answers them at their shared sync.
  const auto deadline = PendingQuery::Clock::now() + settings_.query_deadline;
  for (const Step& step : steps_) {
    if (step.kind == Step::sync) break;
    PendingQuery* member = step.query.get();
    if (member->started) continue;
    member->started = true;
    member->deadline = std::min(deadline, member->until);
    member->wake.cancel();  // its caller waits again, until this deadline
    if (!member->batched) break;
  }
}

}  // namespace selatan::pg
