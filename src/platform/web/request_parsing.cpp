// The server's reading of one request: parser and buffer limits, the header section's verdict, refusals, the
// hand-over.
#include "platform/web/request_parsing.hpp"

#include "platform/text/ascii_case.hpp"
#include "platform/web/path.hpp"

namespace selatan::web::parsing {
namespace {

namespace http = boost::beast::http;

// Turns Beast's view of one HTTP request into the server's own decisions and Request. The order
// for each request is start_request, the header read, after_header and its refusal_status,
// header_section, the body read if the verdict asks for one, then take_request. header_section has
// to come before the body read, which may add trailer fields, and before take_request, which
// empties the parser. header_request serves the step between header and body.
std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool is_parse_error(const boost::system::error_code& ec) {
  // Beast's HTTP errors share one category, so comparing with that of any one of them recognises
  // them all.
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// How the Transfer-Encoding fields frame the body: the server understands "chunked" alone, applied once.
AfterHeader transfer_codings(const http::request_parser<http::string_body>::value_type& req) {
  // Counted across all the fields: "chunked, ,CHUNKED" gives 2, as do two fields of one "chunked"
  // each, and both are refused. An empty value gives 0 with any set, refused too. Without such a
  // field the result is read_body, which here only means no objection.
  int chunked = 0;
  bool any = false;
  for (const auto& field : req) {  // every field in order: Beast's equal_range spans the fields in between
    if (field.name() != http::field::transfer_encoding) continue;
    any = true;
    std::string_view rest = sv(field.value());
    while (true) {
      const auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (text::ascii_iequals(coding, "chunked")) {
        ++chunked;
      } else if (!coding.empty()) {
        return AfterHeader::unknown_coding;
      }
      // Tested after the coding is judged, so the last list element counts as well.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (any && chunked != 1) return AfterHeader::unframed_body;
  return AfterHeader::read_body;
}

}  // namespace

void start_request(std::optional<RequestParser>& parser, std::size_t header_limit, std::size_t body_limit) {
  // A Beast parser reads one message only, so the old one is replaced; the limits must be set
  // before the first read.
  parser.emplace();
  parser->limit_header(header_limit);
  parser->body_limit(static_cast<std::uint64_t>(body_limit));
}

std::size_t read_buffer_limit(std::size_t header_limit) { return header_limit + 4096; }

AfterHeader after_header(const RequestParser& parser, std::size_t header_bytes, std::size_t header_limit) {
  if (header_bytes > header_limit) return AfterHeader::too_large;
  if (parser.folded()) return AfterHeader::folded_field;
  const auto& req = parser.get();
  if (const auto codings = transfer_codings(req); codings != AfterHeader::read_body) return codings;
  if (req.count(http::field::host) > 1) return AfterHeader::duplicate_host;
  if (req.version() >= 11 && req.count(http::field::host) == 0) return AfterHeader::missing_host;
  // The codings were fine as text, but the parser did not take the body as chunked. Going on would
  // leave the two in disagreement about where the body ends.
  if (req.find(http::field::transfer_encoding) != req.end() && !parser.chunked()) return AfterHeader::unframed_body;
  // Comes before the Expect test, so a request without a body is never answered with 100 Continue.
  if (parser.is_done()) return AfterHeader::complete;
  if (req.version() == 11 && text::ascii_iequals(sv(req[http::field::expect]), "100-continue")) {
    return AfterHeader::continue_then_body;
  }
  return AfterHeader::read_body;
}

int refusal_status(AfterHeader verdict) {
  switch (verdict) {
    case AfterHeader::too_large: return 431;
    case AfterHeader::unknown_coding: return 501;
    case AfterHeader::unframed_body:
    case AfterHeader::folded_field:
    case AfterHeader::duplicate_host:
    case AfterHeader::missing_host: return 400;
    case AfterHeader::complete:
    case AfterHeader::read_body:
    case AfterHeader::continue_then_body: return 0;
  }
  // Reached only by a value outside the enumerators, which is refused rather than let through.
  return 400;
}

int refusal_status(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  // These share the category that is_parse_error tests, so they must be sorted out first or a
  // plain close would be answered with 400.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::short_read) {
    return 0;
  }
  if (is_parse_error(ec)) return 400;
  return 0;  // the idle timeout, a reset, a closed socket
}

Headers header_section(const RequestParser& parser) {
  Headers fields;
  for (const auto& f : parser.get()) fields.add(sv(f.name_string()), sv(f.value()));
  return fields;
}

namespace {

void take_request_line(const RequestParser::value_type& message, Request& r) {
  r.method = std::string(sv(message.method_string()));
  r.target = std::string(sv(message.target()));
  // Runs after r.target is set, because it splits that string.
  split_target(r.target, r.path, r.query);
}

}  // namespace

void header_request(const RequestParser& parser, const Headers& header_fields, Request& out) {
  take_request_line(parser.get(), out);
  // Copied, not moved: the caller still needs the fields for take_request once the body is in.
  out.headers = header_fields;
}

Framing take_request(RequestParser& parser, Headers&& header_fields, Request& r) {
  // Leaves the parser spent; start_request must make a new one before the next read. The message
  // dies at the end of this function, so the method and target are copied out as strings.
  auto message = parser.release();
  Framing framing{.keep_alive = message.keep_alive(),
                  .head = message.method_string() == "HEAD",
                  .version = message.version()};
  take_request_line(message, r);
  r.headers = std::move(header_fields);
  r.body = std::move(message.body());
  return framing;
}

}  // namespace selatan::web::parsing
