// Fuzzes the reading of requests off a connection, with the server's own parsing and its configuration for the
// service (headers up to 8 KiB, bodies up to 1 MiB), then hands every request read to the service's application
// as the server does (CORS filter, the service's own routes, each on a handler that replies nothing).
//
// Input: one byte that sets how many bytes each read of the connection takes (0: everything at once; at least a
// 256th of the input), then the bytes the client sends before it closes. What holds for every input: nothing
// crashes; the connection ends with no refusal or with 400, 413, 431 or 501; every request read has an HTTP/1.0 or
// 1.1 version, a method and a body within the limit, at most one Host field and no transfer coding but one
// "chunked", and all but the last keep the connection; the connection never
// holds more than the header limit and 4 KiB unparsed; the requests read are the same however the bytes are cut
// into reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "service/cors_settings.hpp"
#include "platform/text/ascii_case.hpp"
#include "platform/web/app.hpp"
#include "platform/web/cors.hpp"
#include "platform/web/headers.hpp"
#include "platform/web/request_reader.hpp"
#include "platform/web/server.hpp"
#include "route_table.hpp"

#include <boost/asio/detached.hpp>

namespace {

namespace text = selatan::text;
namespace web = selatan::web;

[[noreturn]] void fail(const char* what, std::string_view bytes) {
  std::fprintf(stderr, "invariant broken: %s\n  bytes: %.*s\n", what, static_cast<int>(bytes.size()), bytes.data());
  std::abort();
}

// The listener's options in the service (src/main.cpp): the default limits.
const web::ServerOptions served{};

struct ServedApp {
  web::App app;
  mutable boost::asio::io_context loop{1};
  ServedApp() {
    selatan::fuzz::register_route_rows(app.router(), selatan::fuzz::service_route_rows());
    app.insert_filter("*", web::cors_filter(selatan::service::cors_settings()));
  }
};

bool same_request(const web::ReadRequest& a, const web::ReadRequest& b) {
  const auto& x = a.request;
  const auto& y = b.request;
  if (x.method != y.method || x.target != y.target || x.path != y.path || x.query != y.query || x.body != y.body)
    return false;
  if (x.headers.fields().size() != y.headers.fields().size()) return false;
  for (std::size_t i = 0; i < x.headers.fields().size(); ++i) {
    const auto& f = x.headers.fields()[i];
    const auto& g = y.headers.fields()[i];
    if (f.name != g.name || f.value != g.value) return false;
  }
  return a.keep_alive == b.keep_alive && a.head == b.head && a.version == b.version &&
         a.continue_sent == b.continue_sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const ServedApp served_app;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // At most some 256 reads per connection: the parser looks at an unfinished chunk line or trailer section anew
  // at every read, so tiny reads of a long input cost time quadratic in its length.
  const std::size_t piece = data[0] == 0 ? 0 : std::max<std::size_t>(data[0], bytes.size() / 256);

  const auto whole = web::read_connection(bytes, served);
  if (whole.refusal != 0 && whole.refusal != 400 && whole.refusal != 413 && whole.refusal != 431 &&
      whole.refusal != 501) {
    fail("a refusal with another status", bytes);
  }
  for (std::size_t i = 0; i < whole.requests.size(); ++i) {
    const auto& r = whole.requests[i];
    if (r.version != 10 && r.version != 11) fail("a request of another HTTP version", bytes);
    if (r.request.method.empty()) fail("a request without a method", bytes);
    if (r.request.body.size() > served.body_limit) fail("a body over the limit", bytes);
    if (i + 1 < whole.requests.size() && !r.keep_alive) fail("a request read after one that closes", bytes);
    int hosts = 0, codings = 0;
    for (const auto& f : r.request.headers.fields()) {
      if (text::ascii_iequals(f.name, "Host")) ++hosts;
      if (!text::ascii_iequals(f.name, "Transfer-Encoding")) continue;
      std::string_view rest = f.value;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto coding = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (coding.empty()) continue;
        if (!text::ascii_iequals(coding, "chunked")) fail("a request read with a transfer coding other than chunked", bytes);
        ++codings;
      }
    }
    if (hosts > 1) fail("a request read with two Host fields", bytes);
    if (codings > 1) fail("a request read with chunked applied twice", bytes);
  }

  // Nothing waits unparsed beyond a header section's worth (plus 4 KiB), whatever the client sends.
  if (whole.peak_buffered > served.header_limit + 4096) fail("the connection held too many unparsed bytes", bytes);

  if (piece != 0) {
    // How a malformed request ends may depend on the cuts (Beast's parser looks at an incomplete header section
    // again only once its end or the limit has arrived, and charges a chunk's size against the body limit at
    // every look at a chunk line it cannot finish); the requests read may not.
    const auto pieces = web::read_connection(bytes, served, piece);
    if (pieces.peak_buffered > served.header_limit + 4096) fail("the connection held too many unparsed bytes", bytes);
    bool same = pieces.requests.size() == whole.requests.size();
    for (std::size_t i = 0; same && i < whole.requests.size(); ++i) same = same_request(pieces.requests[i], whole.requests[i]);
    if (!same) fail("cutting the bytes into other reads changes what is read", bytes);
  }

  for (const auto& r : whole.requests) {
    web::Context ctx;
    ctx.request = r.request;
    if (served_app.app.begin(ctx)) {
      if (ctx.route == nullptr) fail("a handler to run without a route", bytes);
      boost::asio::co_spawn(served_app.loop, served_app.app.run(ctx), boost::asio::detached);
      served_app.loop.restart();
      served_app.loop.run();
    }
  }
  return 0;
}
