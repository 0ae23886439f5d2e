// A bare HTTP/1.1 GET over loopback for the consumer API benchmark: one fresh connection, the whole reply read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace selatan::bench {

struct HttpReply {
  int status = 0;
  std::string headers;  // the status line and header lines, as sent
  std::string body;     // every byte of the body (Content-Length, chunked, or up to the close without either)
  std::chrono::steady_clock::time_point first_byte;  // when the reply's first byte arrived
};

// Sends "GET target" to 127.0.0.1:port with "Connection: close" and reads the reply to its last byte; a chunked
// body is taken out of its chunks as it comes. expected_body: room made for the body beforehand (a reply without
// Content-Length then grows no string). Throws std::runtime_error on a socket failure or a reply that is not HTTP.
HttpReply http_get(std::uint16_t port, const std::string& target, std::size_t expected_body = 0);

}  // namespace selatan::bench
