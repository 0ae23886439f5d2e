// The HTTP server over loopback: keep-alive and pipelining, the size limits, malformed requests, idle clients,
// handlers that wait without holding up their I/O thread, the bound on running handlers, start and stop, and
// garbage that must not bring it down.
#include "platform/web/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/web/bearer_token.hpp"
#include "platform/web/http_client.hpp"
#include "platform/web/json_replies.hpp"
#include "platform/web/open_connections.hpp"
#include "platform/web/test_server.hpp"

using namespace selatan::web;
using selatan::web::test::Connection;
using selatan::web::test::PeerState;
using selatan::web::test::request;
using selatan::web::test::request_text;
using ::testing::HasSubstr;

namespace {

// What starting reports: empty text once the server listens, else the reason.
std::string start_text(Server& server) {
  auto started = server.start();
  return started ? std::string() : started.error();
}

// Holds the handlers that pass it until the test opens it; a held handler waits without blocking its thread.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  std::atomic<bool> open{false};

  boost::asio::awaitable<void> pass() {
    {
      std::lock_guard lock(m);
      ++entered;
      cv.notify_all();
    }
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (!open) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
  }
  bool wait_entered(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void release() { open = true; }
};

Gate* gate = nullptr;

using boost::asio::awaitable;

awaitable<Reply> fast(Context&) { co_return JsonReplies().text("fast"); }

awaitable<Reply> block(Context&) {
  co_await gate->pass();
  co_return JsonReplies().text("released");
}

awaitable<Reply> size(Context& ctx) { co_return JsonReplies().value(static_cast<int64_t>(ctx.request.body.size())); }

// The request's header fields as the handler sees them, one "name: value" line each.
awaitable<Reply> fields(Context& ctx) {
  Reply reply;
  for (const auto& f : ctx.request.headers.fields()) reply.body += f.name + ": " + f.value + "\n";
  co_return reply;
}

awaitable<Reply> bad_header(Context&) {
  Reply reply;
  reply.headers.set("X-Bad", std::string("a\r\nInjected: 1\0b", 17));
  reply.headers.set("Bad Name", "x");
  reply.headers.set("Content-Length", "999");
  reply.body = "ok";
  co_return reply;
}

class Serving : public ::testing::Test {
 protected:
  void SetUp() override { gate = &gate_; }
  void TearDown() override { gate_.release(); }

  void start(ServerOptions options = {}) {
    ASSERT_TRUE(served.app.router().add("GET", "/fast", fast));
    ASSERT_TRUE(served.app.router().add("GET", "/block", block));
    ASSERT_TRUE(served.app.router().add("POST", "/size", size));
    ASSERT_TRUE(served.app.router().add("POST", "/fields", fields));
    ASSERT_TRUE(served.app.router().add("GET", "/badheader", bad_header));
    ASSERT_TRUE(served.app.router().add("GET", "/probe", fast, RouteClass::vital));
    served.start(options);
  }
  uint16_t port() const { return served.port(); }

  Gate gate_;
  selatan::web::test::ServedApp served;
};

void expect_refused(Connection& c, int status, const std::string& text) {
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, status);
  EXPECT_EQ(reply->body, text + "\n");
  EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_EQ(c.wait_for_close(), PeerState::Closed);
}

TEST_F(Serving, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  start();
  Connection c(port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send(request_text("GET", "/fast")));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "\"fast\"");
    EXPECT_FALSE(reply->has("Connection"));
  }
  ASSERT_TRUE(c.send(request_text("POST", "/size", {}, "abc") + request_text("GET", "/nope") +
                     request_text("GET", "/fast", {{"Connection", "close"}})));
  auto first = c.read_reply(), second = c.read_reply(), third = c.read_reply();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "3");
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(third->body, "\"fast\"");
  EXPECT_EQ(third->header("Connection"), "close");
  EXPECT_EQ(c.wait_for_close(), PeerState::Closed);
}

TEST_F(Serving, FollowsHttp10KeepAliveRules) {
  start();
  Connection plain(port());
  ASSERT_TRUE(plain.send("GET /fast HTTP/1.0\r\n\r\n"));
  auto reply = plain.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(plain.wait_for_close(), PeerState::Closed);

  Connection kept(port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept.send("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = kept.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
  }
}

// HEAD is answered as GET without the body, on the GET routes too; a path of no route is still 404.
TEST_F(Serving, AnswersHeadAsGetWithoutABodyAndKeepsTheConnectionUsable) {
  start();
  Connection c(port());
  ASSERT_TRUE(c.send(request_text("HEAD", "/fast")));
  auto head = c.read_reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "6");
  EXPECT_EQ(head->body, "");
  ASSERT_TRUE(c.send(request_text("HEAD", "/no-such-route")));
  auto missing = c.read_reply(true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  ASSERT_TRUE(c.send(request_text("GET", "/fast")));
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "\"fast\"");
}

TEST_F(Serving, RefusesHeadersOver8KiBWith431) {
  start();
  {
    Connection c(port());
    ASSERT_TRUE(c.send(request_text("GET", "/fast", {{"X-Big", std::string(7000, 'a')}})));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  {
    Connection c(port());
    c.send(request_text("GET", "/fast", {{"X-Big", std::string(9000, 'a')}}));
    expect_refused(c, 431, "Request Header Fields Too Large");
  }
  {
    Connection c(port());
    c.send(request_text("GET", "/" + std::string(8200, 'p')));
    expect_refused(c, 431, "Request Header Fields Too Large");
  }
  {
    // The first read takes the request line and a field, the rest of the section is under 8 KiB by itself: the
    // whole section counts.
    Connection c(port());
    c.send(request_text("GET", "/fast", {{"X-First", std::string(400, 'a')}, {"X-Big", std::string(8000, 'b')}}));
    expect_refused(c, 431, "Request Header Fields Too Large");
  }
  {
    // Many small headers add up too; the request never ends its header section.
    Connection c(port());
    std::string text = "GET /fast HTTP/1.1\r\n";
    for (int i = 0; i < 1000; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
    c.send(text);
    expect_refused(c, 431, "Request Header Fields Too Large");
  }
}

TEST_F(Serving, RefusesBodiesOver1MiBWith413BeforeReadingThem) {
  start();
  {
    Connection c(port());
    ASSERT_TRUE(c.send(request_text("POST", "/size", {}, std::string(1024 * 1024, 'b'))));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "1048576");
  }
  {
    // Only the headers are sent: the refusal comes from Content-Length alone.
    Connection c(port());
    ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"));
    expect_refused(c, 413, "Request Entity Too Large");
  }
  {
    // No 100 Continue for a body that is refused anyway.
    Connection c(port());
    ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n"));
    expect_refused(c, 413, "Request Entity Too Large");
    EXPECT_EQ(c.interim_replies(), 0);
  }
  {
    Connection c(port());
    std::string chunk(600 * 1024, 'c');
    std::string text = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 2; ++i) text += "96000\r\n" + chunk + "\r\n";
    text += "0\r\n\r\n";
    c.send(text);
    expect_refused(c, 413, "Request Entity Too Large");
  }
}

// A chunked body's trailer section cannot add fields to the request: a Host or an Origin there would pass
// around the checks made on the header section.
TEST_F(Serving, DropsTheFieldsOfATrailerSection) {
  start();
  Connection c(port());
  ASSERT_TRUE(c.send("POST /fields HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\nHost: y\r\nOrigin: http://evil.example\r\n\r\n"));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "Host: x\nTransfer-Encoding: chunked\n");
  ASSERT_TRUE(c.send(request_text("GET", "/fast")));  // the connection goes on with the next request
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(Serving, ReadsChunkedBodiesAndAnswersExpectContinue) {
  start();
  Connection c(port());
  ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto chunked = c.read_reply();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "7");

  ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_EQ(c.wait_for_close(), PeerState::Open);  // the 100 Continue arrives before the body is sent
  ASSERT_TRUE(c.send("hello"));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(c.interim_replies(), 1);
  EXPECT_EQ(reply->body, "5");
}

// A client that waits for 100 Continue is asked for its body only when the filters and the router let its header
// section through: refused, it gets the refusal and no 100 Continue, and the connection closes.
TEST_F(Serving, AsksForAHeldBackBodyOnlyAfterTheFiltersLetTheRequestThrough) {
  const Reply unauthorized = JsonReplies::for_run_mode("prod").text("Unauthorized", 401);
  served.app.insert_filter("*", bearer_token_filter("t0ken", {}, unauthorized));
  start();
  {
    Connection c(port());
    ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto refused = c.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(c.interim_replies(), 0);
    EXPECT_EQ(refused->header("Connection"), "close");
  }
  {
    Connection c(port());
    ASSERT_TRUE(c.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0ken\r\n"
                       "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto missing = c.read_reply();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(c.interim_replies(), 0);
  }
  Connection c(port());
  ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0ken\r\n"
                     "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_EQ(c.wait_for_close(), PeerState::Open);
  ASSERT_TRUE(c.send("hello"));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(c.interim_replies(), 1);
  EXPECT_EQ(reply->body, "5");
}

TEST_F(Serving, RefusesMalformedRequestsWith400AndCloses) {
  start();
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTX/1.1\r\nHost: x\r\n\r\n",
      "GET  HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("\x01\x02 / HTTP/1.1\r\n\r\n"),
      "GET /fast HTTP/1.1\r\nHost localhost\r\n\r\n",
      "GET /fast HTTP/1.1\r\nHo\x01st: x\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\nContent-Length: 3\r\n\r\nabc",
      "GET /fast HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
      "GET /fast HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n",
      "GET /fast HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nhost: y\r\n\r\n",
      "GET /fast HTTP/1.0\r\nHost: x\r\nHost: \r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET /fast HTTP/1.1\nHost: x\n\n",
      "GET /fast HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET /fast HTTP/1.2\r\nHost: x\r\n\r\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Connection c(port());
    c.send(text);
    expect_refused(c, 400, "Bad Request");
  }
}

// The server frames a body by chunked alone: any other coding, listed before chunked or in a field of its own,
// is one it does not implement; the body is never read as if it were plain.
TEST_F(Serving, RefusesTransferCodingsOtherThanChunkedWith501AndCloses) {
  start();
  const std::string chunked_body = "\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string cases[] = {
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked" + chunked_body,
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked" + chunked_body,
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked" + chunked_body,
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;q=1" + chunked_body,
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip" + chunked_body,
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x-custom\r\n\r\n",
      "GET /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: compress, deflate, chunked" + chunked_body,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Connection c(port());
    c.send(text);
    expect_refused(c, 501, "Not Implemented");
  }
  // chunked alone is read, in any letter case and with blanks or empty list elements around it.
  for (const std::string coding : {"chunked", "Chunked", " CHUNKED ", ", chunked,"}) {
    SCOPED_TRACE(coding);
    Connection c(port());
    c.send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:" + coding + chunked_body);
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "3");
  }
}

TEST_F(Serving, RefusesAChunkLineThatNeverEndsInsteadOfKeepingIt) {
  start();
  // A chunk extension whose quoted string never closes: the parser keeps asking for more.
  Connection c(port());
  ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=\"b\r\n"));
  std::string more(1024, 'x');
  for (int i = 0; i < 64 && c.send(more); ++i) {
  }
  expect_refused(c, 400, "Bad Request");
}

TEST_F(Serving, DropsClientsThatSendNothingForTheIdleTime) {
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(200);
  start(options);
  {
    Connection silent(port());
    EXPECT_EQ(silent.wait_for_close(), PeerState::Closed);
  }
  {
    Connection slow_headers(port());
    slow_headers.send("GET /fast HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(slow_headers.wait_for_close(), PeerState::Closed);
  }
  {
    Connection slow_body(port());
    slow_body.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf ");
    EXPECT_EQ(slow_body.wait_for_close(), PeerState::Closed);
  }
  {
    Connection kept(port());
    kept.send(request_text("GET", "/fast"));
    ASSERT_TRUE(kept.read_reply());
    EXPECT_EQ(kept.wait_for_close(), PeerState::Closed);
  }
}

// A connection that has not finished its request head has the shorter header time; a kept-alive connection may
// wait the idle time for its next request, and then has the header time for it.
TEST_F(Serving, GivesTheRequestHeadTheHeaderTimeAndAKeptConnectionTheIdleTime) {
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(200);
  start(options);
  {
    Connection silent(port());
    EXPECT_EQ(silent.wait_for_close(), PeerState::Closed);
  }
  {
    Connection half_open(port());
    ASSERT_TRUE(half_open.send("GET /fast HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(half_open.wait_for_close(), PeerState::Closed);
  }
  Connection kept(port(), std::chrono::seconds(2));
  ASSERT_TRUE(kept.send(request_text("GET", "/fast")));
  ASSERT_TRUE(kept.read_reply());
  EXPECT_EQ(kept.wait_for_close(), PeerState::Silent);  // well past the header time, within the idle time
  ASSERT_TRUE(kept.send(request_text("GET", "/fast")));
  auto again = kept.read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "\"fast\"");
  ASSERT_TRUE(kept.send("GET /fast HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(kept.wait_for_close(), PeerState::Closed);
}

// At the bound, a new client is served at once: the connection that has waited on its client the longest is
// closed to make room, and the others are left alone.
TEST_F(Serving, ClosesTheLongestIdleConnectionForANewClientAtTheBound) {
  ServerOptions options;
  options.max_connections = 4;
  // One I/O thread: a connection counts as waiting once its reply has left, which another thread could note
  // after the client has already gone on to the next connection.
  options.io_threads = 1;
  start(options);
  std::vector<std::unique_ptr<Connection>> half_open;
  for (int i = 0; i < 4; ++i) {
    half_open.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(half_open.back()->send("GET /fast HTTP/1.1\r\nHost: x\r\n"));
  }
  Connection fresh(port());
  ASSERT_TRUE(fresh.send(request_text("GET", "/fast")));
  auto reply = fresh.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "\"fast\"");
  EXPECT_EQ(half_open[0]->wait_for_close(), PeerState::Closed);
  for (std::size_t i = 1; i < half_open.size(); ++i) {
    ASSERT_TRUE(half_open[i]->send("\r\n")) << i;
    auto late = half_open[i]->read_reply();
    ASSERT_TRUE(late) << i;
    EXPECT_EQ(late->body, "\"fast\"") << i;
  }
  // Now "fresh" has waited longest: the next client takes its place.
  Connection next(port());
  ASSERT_TRUE(next.send(request_text("GET", "/fast")));
  ASSERT_TRUE(next.read_reply());
  EXPECT_EQ(fresh.wait_for_close(), PeerState::Closed);
}

// A connection whose request is being served is never closed to make room; with nothing to shed, the new
// connection goes to the reserve, where a request for an ordinary route gets 503 and the close, and it is
// served again once a connection waits.
TEST_F(Serving, NeverClosesAConnectionWhoseRequestIsServedToMakeRoom) {
  ServerOptions options;
  options.max_connections = 2;
  start(options);
  Connection a(port()), b(port());
  ASSERT_TRUE(a.send(request_text("GET", "/block")));
  ASSERT_TRUE(b.send(request_text("GET", "/block")));
  ASSERT_TRUE(gate_.wait_entered(2));
  {
    Connection refused(port());
    refused.send(request_text("GET", "/fast"));
    expect_refused(refused, 503, "Service Unavailable");
  }
  gate_.release();
  for (Connection* c : {&a, &b}) {
    auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "\"released\"");
  }
  // a and b wait again once their replies have left, a moment after the client has them.
  std::optional<selatan::web::test::HttpReply> served_again;
  for (int attempt = 0; attempt < 1000 && !served_again; ++attempt) served_again = request(port(), "GET", "/fast");
  ASSERT_TRUE(served_again);
  EXPECT_EQ(served_again->status, 200);
}

TEST_F(Serving, ServesOtherConnectionsWhileAHandlerWaits) {
  ServerOptions options;
  options.io_threads = 1;
  start(options);
  Connection blocked(port());
  ASSERT_TRUE(blocked.send(request_text("GET", "/block")));
  ASSERT_TRUE(gate_.wait_entered(1));

  // The one I/O thread still serves other connections while the handler waits.
  auto fast = request(port(), "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "\"fast\"");

  gate_.release();
  auto released = blocked.read_reply();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "\"released\"");
}

TEST_F(Serving, Answers503WhenTheHandlerLimitIsReached) {
  ServerOptions options;
  options.handler_limit = 1;
  start(options);
  Connection blocked(port());
  ASSERT_TRUE(blocked.send(request_text("GET", "/block")));
  ASSERT_TRUE(gate_.wait_entered(1));

  Connection other(port());
  ASSERT_TRUE(other.send(request_text("GET", "/fast")));
  auto busy = other.read_reply();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Service Unavailable\n");
  // Requests without a handler do not count.
  ASSERT_TRUE(other.send(request_text("GET", "/nope")));
  auto missing = other.read_reply();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  gate_.release();
  ASSERT_TRUE(blocked.read_reply());
  // The handler counts as running until its reply is handed over, a moment after the reply left.
  std::optional<selatan::web::test::HttpReply> again;
  for (int attempt = 0; attempt < 1000 && (!again || again->status == 503); ++attempt) {
    ASSERT_TRUE(other.send(request_text("GET", "/fast")));
    again = other.read_reply();
    ASSERT_TRUE(again);
  }
  EXPECT_EQ(again->status, 200);
}

// A vital route is answered whatever the bounds hold: the handler limit reached, every open connection with a
// request being served, the reserve past the bound filled with silent connections. Ordinary routes get 503.
TEST_F(Serving, AnswersVitalRoutesWhateverTheBoundsHold) {
  struct Case {
    const char* what;
    std::size_t max_connections;
    std::size_t handler_limit;
    int silent;  // connections that never send a byte, opened once the handlers wait
  } cases[] = {
      {"the handler limit reached", 0, 2, 0},
      {"every connection busy", 2, 4096, 0},
      {"every connection busy, the reserve full of silent connections", 2, 4096,
       static_cast<int>(OpenConnections::reserve) + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    ::gate = &gate;
    selatan::web::test::ServedApp app;
    ASSERT_TRUE(app.app.router().add("GET", "/fast", fast));
    ASSERT_TRUE(app.app.router().add("GET", "/block", block));
    ASSERT_TRUE(app.app.router().add("GET", "/probe", fast, RouteClass::vital));
    ServerOptions options;
    options.max_connections = c.max_connections;
    options.handler_limit = c.handler_limit;
    app.start(options);
    Connection a(app.port()), b(app.port());
    ASSERT_TRUE(a.send(request_text("GET", "/block")));
    ASSERT_TRUE(b.send(request_text("GET", "/block")));
    ASSERT_TRUE(gate.wait_entered(2));
    std::vector<std::unique_ptr<Connection>> silent;
    for (int i = 0; i < c.silent; ++i) silent.push_back(std::make_unique<Connection>(app.port()));
    // More probes than the reserve holds, one after the other: each leaves room for the next.
    for (std::size_t i = 0; i < OpenConnections::reserve + 4; ++i) {
      auto probe = request(app.port(), "GET", "/probe");
      ASSERT_TRUE(probe) << i;
      EXPECT_EQ(probe->status, 200) << i;
      EXPECT_EQ(probe->body, "\"fast\"") << i;
    }
    Connection ordinary(app.port());
    ASSERT_TRUE(ordinary.send(request_text("GET", "/fast")));
    auto refused = ordinary.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "Service Unavailable\n");
    if (c.max_connections != 0) {
      EXPECT_EQ(refused->header("Connection"), "close");
      EXPECT_EQ(ordinary.wait_for_close(), PeerState::Closed);
      // The oldest silent connections of the reserve made room for the probes.
      if (!silent.empty()) {
        EXPECT_EQ(silent.front()->wait_for_close(), PeerState::Closed);
      }
    }
    gate.release();
    for (Connection* held : {&a, &b}) {
      auto released = held->read_reply();
      ASSERT_TRUE(released);
      EXPECT_EQ(released->body, "\"released\"");
    }
    app.server->stop();
  }
  ::gate = &gate_;
}

// At the bound, connections that never sent a byte make room first, the oldest first: a kept-alive client between
// its requests keeps its connection however many new connections come and stay silent.
TEST_F(Serving, ShedsConnectionsThatNeverSentAByteBeforeAKeptAliveOne) {
  ServerOptions options;
  options.max_connections = 4;
  options.io_threads = 1;  // the kept connection counts as waiting once its reply has left (see above)
  start(options);
  Connection kept(port());
  std::vector<std::unique_ptr<Connection>> silent;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(kept.send(request_text("GET", "/fast"))) << round;
    auto reply = kept.read_reply();
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(reply->body, "\"fast\"") << round;
    for (int i = 0; i < 10; ++i)
      silent.push_back(std::make_unique<Connection>(port(), std::chrono::milliseconds(500)));
  }
  ASSERT_TRUE(kept.send(request_text("GET", "/fast")));
  auto last = kept.read_reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "\"fast\"");
  // The oldest silent connections went, the newest three hold the other places.
  for (std::size_t i = 0; i + 3 < silent.size(); ++i) EXPECT_EQ(silent[i]->wait_for_close(), PeerState::Closed) << i;
  for (std::size_t i = silent.size() - 3; i < silent.size(); ++i)
    EXPECT_EQ(silent[i]->wait_for_close(), PeerState::Silent) << i;
}

TEST_F(Serving, KeepsHandlerHeadersFromBreakingTheReply) {
  start();
  Connection c(port());
  ASSERT_TRUE(c.send(request_text("GET", "/badheader")));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("X-Bad"), "a  Injected: 1 b");
  EXPECT_FALSE(reply->has("Injected"));
  EXPECT_FALSE(reply->has("Bad Name"));
  EXPECT_EQ(reply->header("Content-Length"), "2");
  EXPECT_EQ(reply->body, "ok");
  ASSERT_TRUE(c.send(request_text("GET", "/fast")));
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "\"fast\"");
}

TEST_F(Serving, SurvivesGarbage) {
  start();
  const std::string seeds[] = {
      request_text("GET", "/fast", {{"Origin", "http://a"}}),
      request_text("POST", "/size", {{"X", "y"}}, "{\"a\":1}"),
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
  };
  std::mt19937 random(20240501);
  for (int i = 0; i < 300; ++i) {
    std::string text = seeds[i % 3];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = static_cast<char>(random() % 256); break;
        case 1: text.erase(at, 1 + random() % 8); break;
        default: text.insert(at, std::string(1 + random() % 4, static_cast<char>(random() % 256)));
      }
      if (text.empty()) text = "x";
    }
    Connection c(port());
    c.send(text);
    c.shutdown_send();
    while (c.read_reply()) {
    }
  }
  auto alive = request(port(), "GET", "/fast");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->body, "\"fast\"");
}

TEST(ServerLifecycle, ReportsBindFailuresAndBadAddresses) {
  App app;
  Server first(app, ServerOptions{.address = "127.0.0.1:0"});
  ASSERT_EQ(start_text(first), "");
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  Server second(app, ServerOptions{.address = taken});
  EXPECT_EQ(start_text(second), "listen on " + taken + ": Address already in use");

  struct Case {
    std::string address, error;
  } cases[] = {
      {"localhost", R"(bad listen address "localhost": expected host:port)"},
      {"127.0.0.1:", R"(bad listen address "127.0.0.1:": the port is not a number from 0 to 65535)"},
      {"127.0.0.1:65536", R"(bad listen address "127.0.0.1:65536": the port is not a number from 0 to 65535)"},
      {"127.0.0.1:8o", R"(bad listen address "127.0.0.1:8o": the port is not a number from 0 to 65535)"},
      {"::1:80", R"(bad listen address "::1:80": an IPv6 address goes in brackets, as [::1]:8080)"},
      {"[::1:80", R"(bad listen address "[::1:80": expected [ipv6]:port)"},
      {"[]:80", R"(bad listen address "[]:80": expected [ipv6]:port)"},
  };
  for (const auto& c : cases) {
    Server s(app, ServerOptions{.address = c.address});
    EXPECT_EQ(start_text(s), c.error);
    EXPECT_EQ(s.port(), 0);
  }
  Server unassigned(app, ServerOptions{.address = "192.0.2.1:0"});
  EXPECT_THAT(start_text(unassigned), HasSubstr("listen on 192.0.2.1:0: "));
}

TEST(ServerLifecycle, ServesIpv6AndNamedHosts) {
  App app;
  Server v6(app, ServerOptions{.address = "[::1]:0"});
  ASSERT_EQ(start_text(v6), "");
  Connection c(v6.port(), std::chrono::seconds(10), true);
  ASSERT_TRUE(c.send(request_text("GET", "/")));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);

  Server named(app, ServerOptions{.address = "localhost:0"});
  EXPECT_EQ(start_text(named), "");
}

TEST(ServerLifecycle, StopClosesOpenConnectionsAndFreesThePort) {
  App app;
  auto server = std::make_unique<Server>(app, ServerOptions{.address = "127.0.0.1:0"});
  ASSERT_EQ(start_text(*server), "");
  const uint16_t port = server->port();
  Connection kept(port);
  ASSERT_TRUE(kept.send(request_text("GET", "/")));
  ASSERT_TRUE(kept.read_reply());
  Connection silent(port);

  server->stop();
  EXPECT_EQ(kept.wait_for_close(), PeerState::Closed);
  EXPECT_EQ(silent.wait_for_close(), PeerState::Closed);
  EXPECT_EQ(start_text(*server), "the server was started before");
  server.reset();

  Server again(app, ServerOptions{.address = "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(start_text(again), "");
}

}  // namespace
