// What became of a write whose connection ended before the server said whether it committed. Its backend is ended
// from a connection of its own, so that the write can no longer commit later, and the server's record of the
// write's transaction (read first in the write's own pipeline) tells whether it did. The server is asked again,
// a little later each time, for up to a query deadline, so that a database restarting meanwhile is waited for.
// Only a server with the identity of the one the write went to is asked (another's backends and transaction ids
// are not the write's); when none tells, the write fails with its outcome unknown.
#include "platform/pg/async_connection.hpp"

#include <algorithm>

#include "platform/pg/retry_pauses.hpp"
#include "platform/pg/texts.hpp"

namespace selatan::pg {
namespace {

// The first column of the query's one row, as text.
boost::asio::awaitable<Result<std::string>> ask(AsyncConnection& c, std::string_view sql, const orm::Params& params) {
  std::string value;
  const RowHandler on_row = [&value](const orm::PgResult& row) { value = std::string(row.value(0, 0)); };
  Result<void> asked = co_await c.query(sql, params, on_row);
  if (!asked) co_return Failure{asked.error()};
  co_return value;
}

// "committed", "aborted" or "in progress" once the backend is ended; "" when the transaction's id never came.
boost::asio::awaitable<Result<std::string>> transaction_status(AsyncConnection& c, int backend_pid,
                                                               const std::optional<std::string>& transaction) {
  if (backend_pid != 0) {
    const orm::Params pid{{std::to_string(backend_pid), 0}};
    Result<std::string> ended = co_await ask(c, "SELECT pg_terminate_backend($1::int, 5000)::text", pid);
    if (!ended) co_return ended;
  }
  if (!transaction) co_return std::string();
  const orm::Params id{{*transaction, 0}};
  co_return co_await ask(c, "SELECT coalesce(txid_status($1::bigint), '')", id);
}

}  // namespace

boost::asio::awaitable<Result<Command>> AsyncConnection::learn_verdict(std::shared_ptr<PendingQuery> q) {
  const std::string lost = q->error.value_or(broken_text_);
  if (!server_) co_return fail_unknown(verdict_unknown_text(lost, unknown_server_text));
  const auto until = PendingQuery::Clock::now() + settings_.query_deadline;
  RetryPauses pauses(std::chrono::milliseconds(100), until);
  std::string why;
  for (;;) {
    // A connect, too, ends within the tries' window (a frozen server never lets one through).
    ConnectionOptions asking = settings_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - PendingQuery::Clock::now());
    asking.connect_deadline = std::min(std::max(left, std::chrono::milliseconds(100)), settings_.connect_deadline);
    auto asked = make(executor_, asking);
    Result<void> connected = co_await asked->connect();
    // Another server's transaction ids name other transactions, and its backends are not the write's.
    if (connected && asked->server_ != server_) {
      asked->close();
      why = other_server_text;
      break;
    }
    Result<std::string> status = fail(std::string());
    if (connected) status = co_await transaction_status(*asked, backend_pid_, q->transaction);
    else status = connected.failure();
    asked->close();
    if (status && *status == "committed")
      co_return q->command ? std::move(*q->command) : Command{orm::PgResult(nullptr), -1};
    if (status && *status == "aborted") co_return fail(lost);
    why = !status ? status.error()
          : status->empty() && q->transaction ? "the server no longer knows its transaction"
          : status->empty() ? "its transaction's id never came back"
                            : "its transaction is still " + *status;
    if (!q->transaction && status) break;  // nothing more to learn
    if (!co_await pauses.next()) break;
  }
  co_return fail_unknown(verdict_unknown_text(lost, why));
}

}  // namespace selatan::pg
