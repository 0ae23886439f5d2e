// A pipelined connection whose head statement's rows are held by their reader: it reads nothing until the hold
// ends, then takes up the results libpq already has. Meanwhile it looks at its socket every second: a server that
// hung up (its backend ended while blocked on its send) is read to the end, so that the query fails with the
// lost connection's text rather than waiting on a hold that no row will follow. A backend blocked on its send
// ends without a word and its socket's end waits behind the unsent rows, so each look also sends a flush request,
// which a live server takes in its stride and the socket of an ended one answers with a reset.
#include "platform/pg/async_connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::pg {
namespace {

constexpr std::chrono::seconds look_every{1};

}  // namespace

boost::asio::awaitable<void> AsyncConnection::wait_while_held() {
  while (live() && held()) {
    hold_wait_.expires_after(look_every);
    boost::system::error_code ignored;
    co_await hold_wait_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (!live() || !held()) co_return;
    if (hung_up()) {
      server_gone_ = true;
      co_return;
    }
    if (!writing_ && PQsendFlushRequest(conn_) == 1) flush_soon();
  }
}

// The server ended its side of the connection, or the connection failed.
bool AsyncConnection::hung_up() {
  pollfd look{socket_.native_handle(), POLLRDHUP, 0};
  return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The reader let go, maybe from inside its row handler: the results are taken up from a handler of their own.
void AsyncConnection::let_go_soon() {
  boost::asio::post(executor_, [self = shared_from_this()] { self->let_go(); });
}

void AsyncConnection::let_go() {
  if (!live()) return;
  if (!held()) resume_deadlines();
  hold_wait_.cancel();  // the reading looks again
  take_results();
}

void AsyncConnection::abandon(PendingQuery& q) {
  q.abandoned = true;
  q.on_row = nullptr;
  if (!q.hold) return;
  q.hold.reset();
  if (live()) let_go_soon();
}

}  // namespace selatan::pg
