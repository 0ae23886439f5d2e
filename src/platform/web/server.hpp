// The HTTP/1.1 server of the web layer. A few I/O threads, each with an event loop of its own, serve the
// connections handed to them in turn; they never block. The filters, the route lookup and the handler (a
// coroutine that awaits whatever it waits on) run on the connection's I/O thread, which then writes the reply.
//
// Connections are kept alive (HTTP/1.1 by default, HTTP/1.0 on "Connection: keep-alive") and serve one request
// at a time. What the server refuses, with the plain error reply:
//   - request line and headers over header_limit bytes: 431, connection closed;
//   - a body over body_limit bytes: 413, connection closed, refused from Content-Length before the body is read
//     and for a chunked body as soon as the chunk sizes pass the limit;
//   - a malformed request: 400 "Bad Request", connection closed. Malformed includes an HTTP version other than
//     1.0 and 1.1, an HTTP/1.1 request without Host or with a second Host header, a field folded over more than
//     one line, a Transfer-Encoding without codings or with chunked twice, and a
//     chunk-size line or trailer section that does not end within header_limit + 4 KiB of unparsed bytes
//     (request_parsing.hpp);
//   - a Transfer-Encoding naming any coding other than chunked ("gzip, chunked" too): 501 "Not Implemented",
//     connection closed, the body not read;
//   - handler_limit handlers already running, across the I/O threads: 503 "Service Unavailable", the connection
//     kept, unless the route is vital (RouteClass::vital: the probes, the metrics), which runs all the same.
//     Handlers start within the reply memory budget (reply_budget.hpp): a large reply that does not fit beside
//     the replies in flight waits for room instead of being refused;
//   - a client that sends nothing for idle_timeout: dropped without a reply. The header section must be complete
//     within header_timeout (never more than idle_timeout) of the connection's start, or of its first byte on a
//     kept-alive connection, which may wait idle_timeout for that byte; the body must come within another
//     idle_timeout, so a client that sends slowly is dropped too. Writing a reply has the idle time limit as a
//     limit on progress: a reply is cut when its client takes no byte for idle_timeout, however long the whole
//     takes. A reply holds the reply memory budget until its last byte has gone to the system, and is cut after
//     reply_stall without progress when handlers wait for the room it holds;
//   - a client that closes its connection while its request waits for the reply memory budget: the request is
//     dropped unbuilt (noticed as the client goes, or at the latest when the request's turn comes);
//   - more than max_connections open connections: each new one is served, and a connection that waits on its
//     client is closed to make room: one that has never sent a byte, the oldest first, else the one that has
//     waited the longest (kept alive between requests, or still sending its request). A connection that has
//     never sent a byte is given OpenConnections::grace (100 ms) to send one: while the oldest such is younger,
//     the new connection is held (and no other accepted: the rest wait in the system's queue) until it is older,
//     has sent its request, or has gone; so a kept-alive one is never closed for a new one while a connection
//     that never sent a byte is open. A connection asked to make room whose first bytes have come unread is not
//     closed: one that never sent a byte takes its turn. When none waits (every
//     open connection has a request being served), the new one joins a reserve of OpenConnections::reserve
//     connections past the bound (making room there the same way): its one request is answered when it is for
//     a vital route, else with 503 "Service Unavailable", and the connection closes after it; with none waiting
//     in the reserve either, the new connection is closed at once. When the process runs out of descriptors,
//     accepting sheds a waiting connection in the same order and tries again shortly.
// "Expect: 100-continue" is answered with 100 Continue once the headers pass and the filters and the router let
// the request through; otherwise their reply is sent, the body never read, and the connection closed. After a reply that closes the
// connection, the server stops sending, reads and drops what the client still sends for up to one second, then
// closes. Every reply held whole carries Content-Length, the body's length, in place of any Content-Length,
// Transfer-Encoding or Connection header a handler set; a reply to HEAD carries it without the body. A body still
// being made (Reply::stream, body_stream.hpp) goes out as it comes: chunked to HTTP/1.1 clients, to HTTP/1.0 ones
// up to the connection's close; its maker waits while a window of its bytes waits on the client, and a body
// whose maker fails is cut (no last chunk), its cause reported as the reply's. Header names that are not tokens
// are left out, and CR, LF and NUL in header values become blanks. Each connection's send buffer in the system is
// fixed at send_buffer (SO_SNDBUF), so that what the kernel holds for clients that do not read stays bounded too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/result/result.hpp"
#include "platform/web/app.hpp"
#include "platform/web/failure_cause.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace selatan::web {

// One request as the access log shows it: never a header's or the body's content.
struct ServedRequest {
  std::string_view method;  // "-" for a request that could not be read
  std::string_view path;    // the target's path as received, without the query; "-" as for the method
  std::string_view route;   // the pattern of the route that matched (the router's own text); empty for none
  int status = 0;
  std::size_t bytes = 0;    // of the reply, head and body, as far as the client took it
  std::chrono::steady_clock::duration took{};  // from the whole request read to the last byte of the reply sent
  // The reply did not reach its client whole: cut at the write limit, or the client went away (status 499 when it
  // went before the reply was built, as nginx logs it).
  bool cut = false;
  const FailureCause* cause = nullptr;  // why the reply reports a failure, when its handler said; valid for the call
  std::string_view request_id;  // the reply's X-Request-Id
  std::string_view client;      // the peer's address
  std::string_view actor;       // who the access filter let in; empty when none did
};

struct ServerOptions {
  std::string address = "127.0.0.1:8080";  // see address.hpp
  std::size_t io_threads = 2;
  std::size_t handler_limit = 4096;  // handlers running at once before 503
  std::size_t reply_memory_limit = std::size_t{256} << 20;  // bytes of replies in flight (reply_budget.hpp)
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);  // for the request line and headers
  // A reply whose client has taken nothing for this long is cut when handlers wait for the budget it holds.
  std::chrono::milliseconds reply_stall = std::chrono::seconds(5);
  // Each connection's send buffer in the system, in bytes (SO_SNDBUF; the system keeps twice it for its own
  // bookkeeping); 0: the system's own sizing, which grows it up to net.ipv4.tcp_wmem's largest.
  std::size_t send_buffer = 64 * 1024;
  std::size_t max_connections = 0;  // 0: 4096, or half the descriptor limit when lower (open_connections.hpp)
  // Called once on each I/O thread before it serves anything: where the thread opens what its handlers keep
  // (database connections).
  std::function<void(const boost::asio::any_io_executor&)> on_thread_start;
  // Called on the I/O thread once each reply has gone out (none: nothing is measured).
  std::function<void(const ServedRequest&)> on_served;
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 1024 * 1024;
};

// The reply memory budget now: the bytes the replies in flight hold, its limit, and the handlers that wait for room.
struct ReplyMemory {
  std::size_t held = 0;
  std::size_t limit = 0;
  std::size_t waiting = 0;
};

class Server {
 public:
  // The app must outlive the server and not change while it serves.
  Server(const App& app, ServerOptions options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads; fails with the reason, such as
  // "listen on 127.0.0.1:8080: Address already in use".
  Result<void> start();

  // Closes gracefully, for a process that stops: accepts no new connection, closes those that wait for a request
  // (a new one once it has had OpenConnections::grace to send its first bytes), answers the requests that have
  // come with `Connection: close` and closes each connection after its reply. Returns once every connection has
  // closed, or when `grace` is over: then the requests still being answered are cut, each reported as cut (503
  // when its reply was not made yet), and their connections closed. Called from outside the I/O threads.
  void close(std::chrono::milliseconds grace);

  // Stops accepting, drops every connection and every handler still running. A stopped server does not start
  // again.
  void stop();

  // Lets each I/O thread run the steps already due on it (the completion of a reply its client has read, which
  // writes the request's access record), waiting up to half a second a round; for a process about to end.
  void run_due_steps();

  // The bound port (useful with port 0); 0 before start.
  uint16_t port() const;
  // Whether the bound address is a loopback one, so that only this host can reach the server.
  bool loopback_only() const;
  // The reply memory budget's state; from any thread, once started (before, nothing held).
  ReplyMemory reply_memory() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace selatan::web
