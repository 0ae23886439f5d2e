// What a pipelined connection needs to know: where the server is and how long each wait may last.
#pragma once

#include <chrono>
#include <string>

namespace selatan::pg {

struct ConnectionOptions {
  std::string conninfo;                                   // key=value connection text or URI
  std::chrono::milliseconds connect_deadline{10'000};     // from PQconnectStart to a connection in pipeline mode
  std::chrono::milliseconds query_deadline{30'000};       // from a query's send to its last result
};

}  // namespace selatan::pg
