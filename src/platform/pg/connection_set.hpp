// The few pipelined connections one I/O thread owns: opened as its load asks for them, up to its size; a query
// goes to the connection with the fewest queries in flight; a broken connection is dropped and its place taken
// by a new one on the next query. A query that never reached the server (its connection broke before it went
// out) is sent once more, on another connection. Used on one executor only, like its connections.
#pragma once

#include <memory>
#include <vector>

#include "platform/pg/async_connection.hpp"

namespace selatan::pg {

class ConnectionSet {
 public:
  ConnectionSet(boost::asio::any_io_executor executor, Settings settings, std::size_t size = 2);
  // Closes the connections.
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // As AsyncConnection's, on the connection this set picks.
  boost::asio::awaitable<Result<void>> query(std::string_view sql, const orm::Params& params, RowHandler on_row);
  boost::asio::awaitable<Result<Command>> exec(std::string_view sql, const orm::Params& params);

  // Starts opening the first connection, so that the first query finds it open or on its way; a failure to open
  // is the first query's to see, and that query opens another.
  void open_first();

  // Fails whatever is in flight, closes every connection; later queries fail.
  void close();
  // The connections open or opening, broken ones left out.
  std::size_t open_connections() const;

 private:
  // The connection for the next query: the one with the fewest queries in flight among those ready, or a new one
  // in a free place when every one open has queries in flight (or none is ready); null once closed.
  std::shared_ptr<AsyncConnection> pick();

  boost::asio::any_io_executor executor_;
  Settings settings_;
  std::vector<std::shared_ptr<AsyncConnection>> places_;
  bool closed_ = false;
};

}  // namespace selatan::pg
