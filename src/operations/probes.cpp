// The probes.
#include "operations/probes.hpp"

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::operations {
namespace {

web::Reply json_reply(int status, std::string body) {
  web::Reply reply = web::typed_reply(status, std::move(body), web::json_content_type);
  reply.headers.set("Cache-Control", "no-store");
  return reply;
}

// The database check of one probe: its outcome, if it came, and the timer that the probe waits on.
struct DatabaseCheck {
  explicit DatabaseCheck(const boost::asio::any_io_executor& executor) : limit(executor) {}
  boost::asio::steady_timer limit;
  std::optional<bool> answered;
};

}  // namespace

boost::asio::awaitable<web::Reply> Probes::healthz() const { co_return json_reply(200, "{\"status\":\"serving\"}"); }

// The query goes on by itself when the limit comes first; it ends within the statement deadline.
boost::asio::awaitable<web::Reply> Probes::readyz() const {
  if (stopping_) co_return json_reply(503, "{\"ready\":false,\"checks\":{\"service\":\"stopping\"}}");
  auto executor = co_await boost::asio::this_coro::executor;
  auto check = std::make_shared<DatabaseCheck>(executor);
  check->limit.expires_after(ready_limit_);
  boost::asio::co_spawn(
      executor,
      [check, connections = connections_]() -> boost::asio::awaitable<void> {
        auto here = co_await boost::asio::this_coro::executor;
        pg::ConnectionSet& set = connections->here(here);
        const orm::Params none;
        const pg::RowHandler ignore_rows;
        // The database as it is: a connection that breaks fails the check rather than being tried again.
        Result<void> answered = co_await set.query("SELECT 1", none, ignore_rows, pg::ConnectionSet::Length::short_query,
                                                   pg::ConnectionSet::Resend::never);
        check->answered = answered.ok();
        check->limit.cancel();
      },
      boost::asio::detached);
  boost::system::error_code ignored;
  co_await check->limit.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  const char* state = !check->answered ? "timed out" : *check->answered ? "ok" : "failed";
  const bool ready = check->answered.value_or(false);
  std::string body = std::string("{\"ready\":") + (ready ? "true" : "false") + ",\"checks\":{\"database\":\"" + state +
                     "\"}";
  if (broker_) body += ",\"broker\":\"" + std::string(BrokerReach::text(broker_->state())) + "\"";
  co_return json_reply(ready ? 200 : 503, body + "}");
}

}  // namespace selatan::operations
