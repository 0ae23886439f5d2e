// The server's reading of a connection, run on bytes in memory: the requests that a connection carrying these
// bytes (and then closed by the peer) would hand to the filters and handlers, and the refusal that would end it.
// The same parser, limits and checks as the server (request_parsing.hpp); no socket, no timers. For tests and
// fuzzing of the request parsing.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/web/context.hpp"
#include "platform/web/server.hpp"

namespace selatan::web {

struct ReadRequest {
  Request request;
  bool keep_alive = false;
  bool head = false;
  unsigned version = 11;
  bool continue_sent = false;  // the server would have answered 100 Continue before reading the body
};

struct ConnectionReading {
  std::vector<ReadRequest> requests;  // in order; reading goes on after a request only while it keeps the connection
  int refusal = 0;                    // the status the server answers and closes with (400, 413, 431, 501); 0 for none
  std::size_t peak_buffered = 0;      // the most bytes held read but not yet parsed
};

// Reads the bytes as the server reads one connection, with the limits of `options`. The bytes arrive in reads of
// at most `piece` bytes each (0: as many as the server's buffer takes), then the peer closes.
ConnectionReading read_connection(std::string_view bytes, const ServerOptions& options, std::size_t piece = 0);

}  // namespace selatan::web
