// Cancel requests on threads of their own.
#include "platform/pg/cancel_request.hpp"

#include <libpq-fe.h>

#include <thread>

#include "platform/asio/asio.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "platform/orm/connection.hpp"

namespace selatan::pg {

void send_cancel(pg_conn* conn, const boost::asio::any_io_executor& executor,
                 std::function<void(Result<void>)> sent) {
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) {
    boost::asio::post(executor, [sent = std::move(sent)] { sent(fail("no cancel request could be made")); });
    return;
  }
  boost::asio::any_io_executor counted =
      boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
  std::thread([cancel, counted = std::move(counted), sent = std::move(sent)]() mutable {
    char why[256] = {};
    Result<void> outcome;
    if (!PQcancel(cancel, why, sizeof why)) outcome = fail(orm::one_line(why));
    PQfreeCancel(cancel);
    boost::asio::post(counted, [sent = std::move(sent), outcome = std::move(outcome)] { sent(outcome); });
    // The executor stops counting this thread's work only now, after the outcome is on its way.
    counted = boost::asio::any_io_executor();
  }).detach();
}

}  // namespace selatan::pg
