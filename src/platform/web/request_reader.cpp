// Reading a connection's bytes from memory with the server's parsing, through a stream that hands them out in
// pieces and then reports the end of the stream.
#include "platform/web/request_reader.hpp"

#include "platform/web/request_parsing.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <optional>

namespace selatan::web {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// A readable stream over bytes in memory: each read takes at most `piece` bytes; after the last byte every read
// reports the end of the stream, as a socket whose peer closed. It notes the most bytes the reading buffer held.
class MemoryStream {
 public:
  MemoryStream(std::string_view bytes, std::size_t piece, const boost::beast::flat_buffer& buffer, std::size_t& peak)
      : rest_(bytes), piece_(piece), buffer_(buffer), peak_(peak) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    std::size_t limit = piece_ == 0 ? rest_.size() : std::min(piece_, rest_.size());
    std::size_t n = net::buffer_copy(buffers, net::buffer(rest_.data(), limit));
    rest_.remove_prefix(n);
    peak_ = std::max(peak_, buffer_.size() + n);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
  const boost::beast::flat_buffer& buffer_;
  std::size_t& peak_;
};

}  // namespace

ConnectionReading read_connection(std::string_view bytes, const ServerOptions& options, std::size_t piece) {
  ConnectionReading out;
  boost::beast::flat_buffer buffer(parsing::read_buffer_limit(options.header_limit));
  MemoryStream stream(bytes, piece, buffer, out.peak_buffered);
  std::optional<parsing::RequestParser> parser;
  while (true) {
    parsing::start_request(parser, options.header_limit, options.body_limit);
    error_code ec;
    const std::size_t header_bytes = http::read_header(stream, buffer, *parser, ec);
    if (ec) {
      out.refusal = parsing::refusal_status(ec);
      return out;
    }
    bool continue_sent = false;
    const auto verdict = parsing::after_header(*parser, header_bytes, options.header_limit);
    if (int status = parsing::refusal_status(verdict)) {
      out.refusal = status;
      return out;
    }
    Headers header_fields = parsing::header_section(*parser);
    switch (verdict) {
      case parsing::AfterHeader::too_large:
      case parsing::AfterHeader::unknown_coding:
      case parsing::AfterHeader::unframed_body:
      case parsing::AfterHeader::folded_field:
      case parsing::AfterHeader::duplicate_host:
      case parsing::AfterHeader::missing_host:
      case parsing::AfterHeader::complete:
        break;
      case parsing::AfterHeader::continue_then_body:
        continue_sent = true;
        [[fallthrough]];
      case parsing::AfterHeader::read_body:
        http::read(stream, buffer, *parser, ec);
        if (ec) {
          out.refusal = parsing::refusal_status(ec);
          return out;
        }
        if (parser->folded()) {  // in a trailer
          out.refusal = 400;
          return out;
        }
        break;
    }
    ReadRequest read;
    auto framing = parsing::take_request(*parser, std::move(header_fields), read.request);
    parser.reset();
    read.keep_alive = framing.keep_alive;
    read.head = framing.head;
    read.version = framing.version;
    read.continue_sent = continue_sent;
    out.requests.push_back(std::move(read));
    if (!framing.keep_alive) return out;
  }
}

}  // namespace selatan::web
