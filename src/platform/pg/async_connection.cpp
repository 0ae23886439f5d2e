// A pipelined connection from its callers' side: waiting for it to be usable, sending a statement (a command
// with its own sync, a read in the batch of its turn), waiting for the outcome within the deadline, and the end of the connection.
#include "platform/pg/async_connection.hpp"

#include <libpq-fe.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pg/texts.hpp"

namespace selatan::pg {
namespace {

// Counts a caller among the connection's queries in flight while it waits on the connection.
class Counted {
 public:
  explicit Counted(std::size_t& count) : count_(count) { ++count_; }
  ~Counted() { --count_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::size_t& count_;
};

}  // namespace

std::shared_ptr<AsyncConnection> AsyncConnection::make(boost::asio::any_io_executor executor, ConnectionOptions settings) {
  return std::shared_ptr<AsyncConnection>(new AsyncConnection(std::move(executor), std::move(settings)));
}

AsyncConnection::AsyncConnection(boost::asio::any_io_executor executor, ConnectionOptions settings)
    : executor_(executor),
      settings_(std::move(settings)),
      socket_(executor),
      usable_(executor),
      drain_limit_(executor),
      hold_wait_(executor) {}

AsyncConnection::~AsyncConnection() { end_connection(); }

void AsyncConnection::close() { break_connection(std::string(closed_text)); }

boost::asio::awaitable<Result<void>> AsyncConnection::query(std::string_view sql, const orm::Params& params,
                                                            RowHandler on_row, Sync sync,
                                                            std::shared_ptr<RowHold> hold, Bounds bounds) {
  auto self = shared_from_this();
  Counted counted(callers_);
  Result<void> sent;
  auto q = co_await run(sql, params, std::move(on_row), true, sync == Sync::shared, std::move(hold), bounds, sent);
  if (!sent) co_return sent;
  if (q->thrown) std::rethrow_exception(q->thrown);
  if (q->error) co_return fail(*q->error);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<Command>> AsyncConnection::exec(std::string_view sql, const orm::Params& params) {
  auto self = shared_from_this();
  Counted counted(callers_);
  Result<void> sent;
  auto q = co_await run(sql, params, RowHandler{}, false, false, nullptr, Bounds{}, sent);
  if (q && q->verdict_unknown) co_return co_await learn_verdict(q);
  if (!sent) co_return Failure{sent.error()};
  if (q->error) co_return fail(*q->error);
  if (!q->command) co_return fail(std::string(out_of_step_text));
  co_return std::move(*q->command);
}

boost::asio::awaitable<std::shared_ptr<PendingQuery>> AsyncConnection::run(std::string_view sql,
                                                                           const orm::Params& params,
                                                                           RowHandler on_row, bool single_row,
                                                                           bool batched,
                                                                           std::shared_ptr<RowHold> hold,
                                                                           Bounds bounds,
                                                                           Result<void>& sent) {
  Result<void> usable = co_await wait_usable(bounds.until);
  sent = std::move(usable);
  if (!sent) co_return nullptr;
  auto q = pending(std::move(on_row), single_row, hold);
  q->until = bounds.until;
  q->move_after = bounds.move_after;
  q->batched = batched;
  q->write = !single_row;
  sent = send(q, sql, params);
  if (!sent) co_return q;
  co_await wait_for(*q);
  if (!q->skipped || q->error || q->thrown) co_return q;
  // Skipped by the server for a read before it that failed: once more, on a sync of its own; a read that may move
  // goes elsewhere rather than wait for this connection's drain (what is still in flight may wait on a lock).
  if (bounds.move_after.count() > 0 && state_ != State::ready) {
    q->fail(std::string(moved_text));
    co_return q;
  }
  auto again = pending(std::move(q->on_row), single_row, std::move(hold));
  again->until = bounds.until;
  again->move_after = bounds.move_after;
  Result<void> usable_again = co_await wait_usable(bounds.until);
  sent = std::move(usable_again);
  if (!sent) co_return nullptr;
  sent = send(again, sql, params);
  if (!sent) co_return nullptr;
  co_await wait_for(*again);
  co_return again;
}

boost::asio::awaitable<Result<void>> AsyncConnection::wait_usable(Clock::time_point until) {
  if (state_ == State::fresh) start_connecting();
  // Bounded: a connect ends by its deadline, a drain by the query deadline, and the wait by until.
  while (state_ == State::connecting || state_ == State::draining) {
    if (Clock::now() >= until) co_return fail(unanswered_text(settings_.query_deadline));
    co_await usable_.wait(until);
  }
  if (state_ == State::broken)
    co_return fail(connect_failed_ ? broken_text_ : std::string(not_sent_text) + broken_text_);
  co_return Result<void>{};
}

// A statement to send, whose reader's hold, when it has one, tells this connection when it ends.
std::shared_ptr<PendingQuery> AsyncConnection::pending(RowHandler on_row, bool single_row,
                                                      std::shared_ptr<RowHold> hold) {
  auto q = std::make_shared<PendingQuery>(executor_, std::move(on_row), single_row);
  if (hold) hold->on_let_go([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->let_go_soon();
  });
  q->hold = std::move(hold);
  return q;
}

Result<void> AsyncConnection::send(const std::shared_ptr<PendingQuery>& q, std::string_view sql,
                                   const orm::Params& params) {
  std::vector<const char*> values;
  std::vector<unsigned> types;
  for (const auto& p : params) {
    values.push_back(p.text ? p.text->c_str() : nullptr);
    types.push_back(p.type);
  }
  const bool idle = steps_.empty();
  if (idle) last_heard_ = std::chrono::steady_clock::now();
  auto named = statements_.name_for(sql, types);
  q->statement = named.name;
  q->batched = q->batched && !named.fresh;  // a prepare goes on a sync of its own: its failure skips nothing
  const int count = static_cast<int>(params.size());
  bool sent = q->batched || end_batch();
  if (sent && q->write) sent = send_transaction_id(q);
  if (sent && named.fresh) {
    std::string text(sql);
    sent = PQsendPrepare(conn_, q->statement.c_str(), text.c_str(), count, types.data());
    if (sent) steps_.push_back({Step::prepare, q});
  }
  sent = sent && PQsendQueryPrepared(conn_, q->statement.c_str(), count, values.data(), nullptr, nullptr,
                                     q->single_row ? 1 : 0);
  if (sent) {
    steps_.push_back({Step::run, q});
    if (idle) step_started();  // libpq works on this statement at once: rows one at a time from the first
  }
  if (sent && q->batched) batch_open_ = true;
  else if (sent && PQpipelineSync(conn_)) steps_.push_back({Step::sync, q});
  else sent = false;
  if (!sent || PQstatus(conn_) == CONNECTION_BAD) {
    std::string text = client_text(conn_);
    statements_.forget(q->statement);
    // A write that libpq took whole may have gone out before the connection failed: its verdict is learned. Once
    // the server has ended the session, nothing sent after reached it.
    const bool maybe_sent = sent && !ended_by_server_;
    break_connection(text);
    q->verdict_unknown = q->verdict_unknown && maybe_sent;
    return fail(maybe_sent ? text : std::string(not_sent_text) + text);
  }
  flush_soon();
  return {};
}

// Ends the batch of reads sent since the last sync with a sync they share (libpq pushes it out at once).
bool AsyncConnection::end_batch() {
  if (!batch_open_) return true;
  batch_open_ = false;
  if (!PQpipelineSync(conn_)) return false;
  steps_.push_back({Step::sync, nullptr});
  return true;
}

// A write's pipeline opens with its transaction's id, which the server sends before it runs the write: should the
// connection end before the commit is heard of, the server can still be asked what became of that transaction.
bool AsyncConnection::send_transaction_id(const std::shared_ptr<PendingQuery>& q) {
  static constexpr std::string_view sql = "SELECT txid_current()::text";
  static const std::vector<unsigned> no_types;
  auto named = statements_.name_for(sql, no_types);
  const std::string name = named.name;
  if (named.fresh) {
    if (!PQsendPrepare(conn_, name.c_str(), std::string(sql).c_str(), 0, nullptr)) return false;
    steps_.push_back({Step::prepare, q});
  }
  if (!PQsendQueryPrepared(conn_, name.c_str(), 0, nullptr, nullptr, nullptr, 0)) return false;
  steps_.push_back({Step::transaction_id, q});
  // The server holds its results until a sync unless asked: the id is wanted before the write has run.
  return PQsendFlushRequest(conn_) == 1;
}

void AsyncConnection::send_deallocate(const std::string& statement) {
  auto q = std::make_shared<PendingQuery>(executor_, RowHandler{}, false);
  std::string sql = "DEALLOCATE " + statement;
  if (!end_batch()) return break_connection(client_text(conn_));
  if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
    return break_connection(client_text(conn_));
  steps_.push_back({Step::run, q});
  if (!PQpipelineSync(conn_)) return break_connection(client_text(conn_));
  steps_.push_back({Step::sync, q});
  flush_soon();
}

boost::asio::awaitable<void> AsyncConnection::wait_for(PendingQuery& q) {
  // A read whose caller goes away before its end (its coroutine destroyed) has the rest of its rows dropped, held
  // or not: nothing takes them any more.
  struct LeftBehind {
    AsyncConnection& connection;
    PendingQuery& q;
    ~LeftBehind() {
      if (!q.done && !q.write) connection.abandon(q);
    }
  } left_behind{*this, q};
  // Until it starts, a read also ends at its latest end; one that may move looks again once its connection
  // could count as stalled.
  auto limit = [&q] { return q.started ? q.deadline : std::min(q.deadline, q.until); };
  while (!q.done) {
    auto wake_at = limit();
    if (q.move_after.count() > 0 && !q.rows_came && !steps_.empty() && steps_.front().query.get() != &q)
      wake_at = std::min(wake_at, last_heard_ + q.move_after + std::chrono::milliseconds(1));
    q.wake.expires_at(wake_at);
    boost::system::error_code woken;
    co_await q.wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
    if (q.done) break;
    const auto now = Clock::now();
    if (now >= limit()) {
      expire(q);
    } else if (waits_behind_stalled(q, now)) {
      q.abandoned = true;
      q.on_row = nullptr;
      q.fail(std::string(moved_text));
      q.done = true;
    }
  }
}

// Nothing of it came yet, a statement of another is at the head, and the connection heard nothing for a while.
bool AsyncConnection::waits_behind_stalled(const PendingQuery& q, Clock::time_point now) const {
  return q.move_after.count() > 0 && !q.rows_came && !q.write && !steps_.empty() &&
         steps_.front().query.get() != &q && stalled(now, q.move_after);
}

void AsyncConnection::break_connection(std::string text) {
  if (state_ == State::broken) return;
  state_ = State::broken;
  broken_text_ = std::move(text);
  end_connection();
  std::deque<Step> owed;
  owed.swap(steps_);
  batch_open_ = false;
  for (auto& step : owed) {
    if (!step.query) continue;
    // A write that had not failed may have committed, or may still: the server is asked before its caller hears.
    // When the server ended the session with a FATAL before any of it was answered, it never read the write.
    if (step.query->write && !step.query->error && !step.query->done) {
      if (ended_by_server_) step.query->fail(std::string(not_sent_text) + broken_text_);
      else step.query->verdict_unknown = true;
    }
    step.query->fail(broken_text_);
    step.query->finish();
  }
  usable_.wake();
}

void AsyncConnection::end_connection() {
  drain_limit_.cancel();
  hold_wait_.cancel();
  close_socket();
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

}  // namespace selatan::pg
