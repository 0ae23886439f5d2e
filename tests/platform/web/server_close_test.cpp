// The server's graceful close over real loopback connections: the listener closes, a connection that waits for a
// request is closed, a request being handled gets its reply with "Connection: close" and close returns once the
// last connection has closed; a handler still running when the grace ends is reported as cut (503) and its
// connection closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/web/http_client.hpp"
#include "platform/web/json_replies.hpp"
#include "platform/web/test_server.hpp"

using namespace selatan::web;
using namespace std::chrono_literals;
using selatan::web::test::Connection;
using selatan::web::test::PeerState;
using selatan::web::test::request_text;
using Clock = std::chrono::steady_clock;

namespace {

// A handler that answers after `wait` without blocking its thread.
boost::asio::awaitable<Reply> answer_after(std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return JsonReplies().text("late");
}

struct Reports {
  std::mutex m;
  std::vector<std::pair<int, bool>> served;  // status, cut
  void add(const ServedRequest& s) {
    std::lock_guard lock(m);
    served.emplace_back(s.status, s.cut);
  }
  std::vector<std::pair<int, bool>> all() {
    std::lock_guard lock(m);
    return served;
  }
};

}  // namespace

TEST(ServerClose, ClosesIdleConnectionsAndAnswersRequestsInFlightWithConnectionClose) {
  Reports reports;
  test::ServedApp served;
  ASSERT_TRUE(served.app.router().add("GET", "/slow", [](Context&) { return answer_after(400ms); }));
  served.start({.on_served = [&](const ServedRequest& s) { reports.add(s); }});
  const uint16_t port = served.port();
  Connection idle(port);
  ASSERT_TRUE(idle.send(request_text("GET", "/slow")));
  ASSERT_TRUE(idle.read_reply());
  Connection busy(port);
  ASSERT_TRUE(busy.send(request_text("GET", "/slow")));
  std::this_thread::sleep_for(100ms);  // the handler runs

  const auto asked = Clock::now();
  served.server->close(10s);
  const auto took = Clock::now() - asked;
  EXPECT_LT(took, 5s);  // well before the grace: the last connection had closed
  EXPECT_EQ(idle.wait_for_close(), PeerState::Closed);
  const auto reply = busy.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_EQ(busy.wait_for_close(), PeerState::Closed);
  EXPECT_THROW(Connection refused(port), std::exception);
  EXPECT_EQ(reports.all(), (std::vector<std::pair<int, bool>>{{200, false}, {200, false}}));
}

TEST(ServerClose, AHandlerStillRunningWhenTheGraceEndsIsReportedCut) {
  Reports reports;
  test::ServedApp served;
  ASSERT_TRUE(served.app.router().add("GET", "/slow", [](Context&) { return answer_after(5s); }));
  served.start({.on_served = [&](const ServedRequest& s) { reports.add(s); }});
  Connection waiting(served.port());
  ASSERT_TRUE(waiting.send(request_text("GET", "/slow")));
  std::this_thread::sleep_for(100ms);
  const auto asked = Clock::now();
  served.server->close(300ms);
  EXPECT_GE(Clock::now() - asked, 300ms);
  EXPECT_EQ(waiting.wait_for_close(), PeerState::Closed);
  EXPECT_EQ(reports.all(), (std::vector<std::pair<int, bool>>{{503, true}}));
}
