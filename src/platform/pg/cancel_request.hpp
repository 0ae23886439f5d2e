// A cancel request for the statement a connection's backend runs, sent from a thread of its own: PQcancel blocks
// while it connects to the server. Its outcome is posted back to the connection's executor, which counts the
// request as outstanding work until then.
#pragma once

#include <functional>

#include "platform/asio/asio.hpp"

#include <boost/asio/any_io_executor.hpp>

#include "platform/result/result.hpp"

struct pg_conn;

namespace selatan::pg {

// Takes what it needs from the connection at once; `sent` runs on the executor, whatever became of the
// connection meanwhile.
void send_cancel(pg_conn* conn, const boost::asio::any_io_executor& executor,
                 std::function<void(Result<void>)> sent);

}  // namespace selatan::pg
