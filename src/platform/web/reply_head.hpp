// The bytes of a reply's status line and header section, written straight into one buffer: the handler's fields
// in their order (names that are no tokens and the framing fields dropped, line breaks in values made spaces),
// then Content-Length (or, for a body still being made, Transfer-Encoding: chunked to HTTP/1.1 clients and nothing
// to HTTP/1.0 ones, whose connection then closes after it) and the Connection field that the keep-alive choice
// needs.
#pragma once

#include <string>

#include "platform/web/context.hpp"

namespace selatan::web {

struct ReplyFraming {
  unsigned version = 11;  // the request's: 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keep_alive = true;
  bool head = false;  // a HEAD request: the length of the body that a GET would carry, and no body
};

// The status line and header section of r, ending with the empty line.
std::string reply_head(const Response& r, ReplyFraming framing);

// Whether r's body goes out after its head.
bool reply_has_body(const Response& r, ReplyFraming framing);

inline constexpr std::string_view continue_head = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace selatan::web
