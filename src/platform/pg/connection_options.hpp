// What a pipelined connection needs to know: where the server is, how long each wait may last, and where its
// notices go.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace selatan::pg {

struct ConnectionOptions {
  std::string conninfo;                                   // key=value connection text or URI
  std::chrono::milliseconds connect_deadline{10'000};     // from PQconnectStart to a connection in pipeline mode
  std::chrono::milliseconds query_deadline{30'000};       // from a query's send to its last result
  // Where to connect instead when conninfo's servers let no connection through within first_deadline (a replica
  // that is silent or refuses, say), within what is left of the connect deadline; empty: nowhere else.
  std::string fallback_conninfo;
  std::chrono::milliseconds first_deadline{2'000};
  // Where the server's notices and libpq's own messages go (a backend's last words when it is ended, say), one
  // message at a time, on the connection's executor; libpq writes them on stderr when this is empty.
  std::function<void(std::string_view message)> on_notice;
};

}  // namespace selatan::pg
