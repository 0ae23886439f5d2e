// How the server reads one request off a connection, apart from the socket: the parser with its size limits,
// what the header section decides, which status answers a read that fails, and the request handed to the
// filters and handlers. The server (server.cpp) and the in-memory reading (request_reader.cpp) both go through
// these, so that what is tested and fuzzed without sockets is what the server runs. Includes Beast: only the web
// layer's own sources include this header.
#pragma once

// Boost 1.74's Asio needs std::exchange declared before it under g++ 12 in C++20.
#include <utility>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/web/context.hpp"

namespace selatan::web::parsing {

// Beast's request parser, which also notes a field whose value was folded over more than one line (obsolete line
// folding), in the header section or a trailer: Beast joins such a value with a blank, so the server could not
// tell otherwise. An unfolded value is a piece of the bytes read, on its name's line; a folded one is put together
// elsewhere, or begins on a later line.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  // Beast's header limit, which also bounds where an unfolded value can lie.
  void limit_header(std::size_t limit) {
    header_limit_ = limit;
    header_limit(static_cast<std::uint32_t>(limit));
  }
  bool folded() const { return folded_; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    // Between the name and an unfolded value lie only the colon and blanks; a value that begins on a later line
    // (the first line empty) is still a piece of the bytes read, with a line end before it.
    const char* after_name = name_string.data() + name_string.size();
    const bool in_place =
        value.empty() ||
        (value.data() > after_name && value.data() <= after_name + header_limit_ &&
         std::string_view(after_name, value.data() - after_name).find_first_of("\r\n") == std::string_view::npos);
    folded_ = folded_ || !in_place;
    get().insert(name, name_string, value);
  }

  std::size_t header_limit_ = 8192;
  bool folded_ = false;
};

// A fresh parser for the next request of a connection, bounded by the server's limits: the request line and
// headers by header_limit bytes, the body by body_limit bytes.
void start_request(std::optional<RequestParser>& parser, std::size_t header_limit, std::size_t body_limit);

// The most bytes a connection holds read but not yet parsed: the header limit and 4 KiB. The parser takes body
// bytes as they come, so only a header section, a chunk-size line or a trailer section waits there whole; one
// that would need more is refused with 400. Without this bound, a chunk extension that opens a quoted string and
// never closes it keeps the parser asking for more, and every byte the client sends would be kept (and scanned
// again) until the idle timeout.
std::size_t read_buffer_limit(std::size_t header_limit);

// What the server does once the header section is read.
enum class AfterHeader {
  too_large,           // 431: the header section is longer than the limit
  folded_field,        // 400: a field value folded over more than one line (obsolete line folding)
  unknown_coding,      // 501: a Transfer-Encoding that names a coding other than chunked (gzip, identity, ...)
  unframed_body,       // 400: a Transfer-Encoding without codings, or chunked more than once
  duplicate_host,      // 400: more than one Host header field
  missing_host,        // 400: an HTTP/1.1 request without a Host header field
  complete,            // no body to read: the request is ready
  read_body,           // read the body
  continue_then_body,  // "Expect: 100-continue" on HTTP/1.1: answer 100 Continue, then read the body
};
// The verdicts are tried in the order above. Every Transfer-Encoding field counts, its codings separated by
// commas, blanks around them and empty list elements ignored, "chunked" in any letter case.
// header_bytes: the length of the header section as read, request line and final empty line included. The
// parser bounds the request line and the fields each by the limit on their own when they arrive in one read, so
// the section as a whole is measured here.
AfterHeader after_header(const RequestParser& parser, std::size_t header_bytes, std::size_t header_limit);

// The status that refuses a request after its header section (431, 501, 400), the connection closing after it;
// 0 when the verdict lets the request go on.
int refusal_status(AfterHeader verdict);

// The status that answers a read that failed before the request was complete, the connection closing after it:
// 431 for headers over the limit, 413 for a body over the limit, 400 for a malformed request; 0 for a read that
// ends without a reply (the peer closed, a cut message, a timeout, a reset).
int refusal_status(const boost::system::error_code& ec);

// How the reply to a request is framed.
struct Framing {
  bool keep_alive = false;
  bool head = false;  // a reply to HEAD carries Content-Length without the body
  unsigned version = 11;
};

// The fields of the header section, in arrival order, taken once it is read. A chunked body's trailer section
// later adds its fields to the same container, among these; they are never handed on, so a trailer cannot add a
// Host, an Origin or anything else to what the header section said and was checked with.
Headers header_section(const RequestParser& parser);

// The request as its header section tells it, without a body: what the filters and the router see before the
// server asks for a body that the client holds back ("Expect: 100-continue").
void header_request(const RequestParser& parser, const Headers& header_fields, Request& out);

// Moves the finished request out of the parser into the request the filters and handlers see: the method and
// target as received, the target split into path and query, the fields of its header section, the body.
Framing take_request(RequestParser& parser, Headers&& header_fields, Request& out);

}  // namespace selatan::web::parsing
