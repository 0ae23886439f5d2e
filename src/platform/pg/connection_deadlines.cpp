// A pipelined connection's deadlines. A query's deadline runs from when it comes to the head of the pipeline, so
// only the head can be past its deadline, and the statement cancelled is always the one whose time ran out
// (unless it ends just as the cancel arrives: then the statement after it may take the cancel's error). A read's
// caller goes on at its deadline with the deadline's text, and the rest of its results are dropped as they come.
// A write's caller waits on for the server's verdict: the cancel either stops the write (a failure, and nothing
// was written) or comes too late (it committed). Either way the connection drains: it takes no new statements
// until the ones in flight have come back and the cancel request went out, and is given up when that takes
// longer than a query deadline more.
//
// While the head statement's rows are held, the deadlines of the reads at work stand still (the server waits on
// their reader, not the other way round) and go on with what was left of them once the hold ends.
#include "platform/pg/async_connection.hpp"

#include <algorithm>

#include "platform/pg/cancel_request.hpp"
#include "platform/pg/texts.hpp"

namespace selatan::pg {

void AsyncConnection::expire(PendingQuery& q) {
  const bool at_head = !steps_.empty() && steps_.front().query.get() == &q;
  if (q.write) {
    if (q.cancel_asked) return;
    q.cancel_asked = true;
    q.deadline = PendingQuery::Clock::time_point::max();  // bounded by the drain's limit instead
  } else {
    q.abandoned = true;
    q.on_row = nullptr;
    q.fail(q.started ? deadline_text(settings_.query_deadline) : unanswered_text(settings_.query_deadline));
    q.done = true;
  }
  if (state_ == State::ready && at_head) cancel_head();
}

void AsyncConnection::cancel_head() {
  state_ = State::draining;
  cancelling_ = true;
  std::weak_ptr<AsyncConnection> weak = weak_from_this();
  drain_limit_.expires_after(settings_.query_deadline);
  drain_limit_.async_wait([weak](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ != State::draining) return;
    self->break_connection(not_stopped_text(self->settings_.query_deadline));
  });
  send_cancel(conn_, executor_, [weak](Result<void> sent) {
    if (auto self = weak.lock()) self->cancel_sent(std::move(sent));
  });
}

void AsyncConnection::cancel_sent(Result<void> sent) {
  cancelling_ = false;
  if (state_ != State::draining) return;
  if (!sent) return break_connection(cancel_failed_text(sent.error()));
  drain_ended();
}

// Usable again once nothing is in flight and the cancel request is out: a cancel that reaches an idle backend
// is ignored by it.
void AsyncConnection::drain_ended() {
  if (state_ != State::draining || cancelling_ || !steps_.empty()) return;
  drain_limit_.cancel();
  state_ = State::ready;
  usable_.wake();
}

void AsyncConnection::pause_deadlines() {
  const auto now = PendingQuery::Clock::now();
  for (const Step& step : steps_) {
    PendingQuery* q = step.query.get();
    if (!q || !q->started || q->done || q->write || q->paused) continue;
    q->paused = true;
    q->left = std::max(q->deadline - now, PendingQuery::Clock::duration::zero());
    q->deadline = PendingQuery::Clock::time_point::max();
    q->wake.cancel();  // its caller waits again, with no deadline
  }
}

void AsyncConnection::resume_deadlines() {
  const auto now = PendingQuery::Clock::now();
  for (const Step& step : steps_) {
    PendingQuery* q = step.query.get();
    if (!q || !q->paused) continue;
    q->paused = false;
    q->deadline = now + q->left;
    q->wake.cancel();  // its caller waits again, until this deadline
  }
}

}  // namespace selatan::pg
