// A pipelined connection's deadlines. A caller waits for its query until the query's deadline, then goes on with
// the deadline's text; the rest of that query's results are dropped as they come. When the statement at the head
// of the pipeline is past its deadline, it is cancelled and the connection drains: it takes no new statements
// until the ones in flight have come back and the cancel request went out, and is given up when that takes
// longer than a query deadline more. The deadline is the same for every query, so a query past its deadline
// finds the head past its deadline too, and a cancel never aims at a statement still within its time (unless
// the head ends just as the cancel arrives: then the statement after it may take the cancel's error).
#include "platform/pg/async_connection.hpp"

#include "platform/pg/cancel_request.hpp"
#include "platform/pg/texts.hpp"

namespace selatan::pg {

void AsyncConnection::expire(PendingQuery& q) {
  q.abandoned = true;
  q.on_row = nullptr;
  q.fail(deadline_text(settings_.query_deadline));
  q.done = true;
  if (state_ != State::ready || steps_.empty()) return;
  const PendingQuery* head = steps_.front().query.get();  // none: the sync of a batch whose reads all ended
  if (!head || head->deadline > PendingQuery::Clock::now()) return;
  cancel_head();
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

}  // namespace selatan::pg
