// Listings longer than their window, over HTTP: they go out as they are made (chunked to HTTP/1.1, up to the close
// to HTTP/1.0) byte for byte as the whole reply, a failure after the head cuts the reply, the two-list record goes
// out only once the later list says it has an element, and a client that stops reading stops the making.
#include "platform/web/json_replies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "platform/web/app.hpp"
#include "platform/web/http_client.hpp"
#include "platform/web/test_server.hpp"

using namespace selatan;
using namespace selatan::web;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

struct Row {
  int64_t Id = 0;
  std::string Name;
  static constexpr auto fields() {
    return std::tuple{record::field("Id", &Row::Id), record::field("Name", &Row::Name)};
  }
};

struct TwoLists {
  std::vector<Row> Rows;
  std::vector<Row> More;
  static constexpr auto fields() {
    return std::tuple{record::list("Rows", &TwoLists::Rows), record::list("More", &TwoLists::More)};
  }
};

Row row(int64_t i) { return {i, "row <" + std::to_string(i) + "> " + std::string(40, 'x')}; }

std::vector<Row> rows(int n, int from = 1) {
  std::vector<Row> all;
  for (int i = from; i < from + n; ++i) all.push_back(row(i));
  return all;
}

// n rows, handed over a few at a time across turns of the loop, holding them while the reply's window is full, as
// the database layer does; `made` counts the rows handed over.
struct Rows {
  int n;
  std::atomic<int>* made = nullptr;
  bool fail_at_end = false;

  template <class Emit>
  awaitable<Result<void>> operator()(Emit& emit) const {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 1; i <= n; ++i) {
      emit(row(i));
      if (made) ++*made;
      if (emit.full()) {
        boost::asio::steady_timer room(executor, std::chrono::steady_clock::time_point::max());
        emit.when_room([&room] { room.cancel(); });
        boost::system::error_code ignored;
        co_await room.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      } else if (i % 16 == 0) {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
    }
    if (fail_at_end) co_return fail("the source broke off");
    co_return Result<void>{};
  }
};

// The second list of a two-list reply, which can say whether it has an element.
struct More {
  int n;
  awaitable<Result<void>> operator()(auto& emit) const {
    for (const Row& r : rows(n, 1000)) emit(r);
    co_return Result<void>{};
  }
  awaitable<Result<bool>> exists() const { co_return n > 0; }
};

constexpr std::size_t window = 4096;

class StreamedReplies : public ::testing::Test {
 protected:
  StreamedReplies() {
    auto& r = served.app.router();
    const JsonReplies json = JsonReplies(false).with_window(window);
    auto route = [&](std::string_view pattern, auto make) {
      ASSERT_TRUE(r.add("GET", pattern, [make](Context& ctx) -> awaitable<Reply> {
        Result<Reply> listed = co_await make(ctx);
        if (!listed) co_return Reply{500, {}, listed.error()};
        co_return std::move(listed).value();
      }));
    };
    route("/whole/:n", [json](Context& ctx) -> awaitable<Result<Reply>> {
      co_return json.value(rows(std::stoi(ctx.param(":n"))));
    });
    route("/made/:n", [json, this](Context& ctx) { return json.list(Rows{std::stoi(ctx.param(":n")), &made}); });
    route("/fails/:n", [json](Context& ctx) { return json.list(Rows{std::stoi(ctx.param(":n")), nullptr, true}); });
    route("/two/:n/:more", [json](Context& ctx) {
      return json.lists<TwoLists>({}, Rows{std::stoi(ctx.param(":n"))}, More{std::stoi(ctx.param(":more"))});
    });
    route("/two-whole/:n/:more", [json](Context& ctx) -> awaitable<Result<Reply>> {
      co_return json.value(TwoLists{rows(std::stoi(ctx.param(":n"))), rows(std::stoi(ctx.param(":more")), 1000)});
    });
    // A second list that cannot say beforehand whether it has an element.
    route("/two-unsaid/:n", [json](Context& ctx) {
      auto more = [](auto& emit) -> awaitable<Result<void>> {
        emit(row(1000));
        co_return Result<void>{};
      };
      return json.lists<TwoLists>({}, Rows{std::stoi(ctx.param(":n"))}, more);
    });
    served.start();
  }
  test::HttpReply get(const std::string& target) {
    auto reply = test::request(served.port(), "GET", target);
    if (!reply) throw std::runtime_error("no whole reply to " + target);
    return *reply;
  }

  std::atomic<int> made{0};
  test::ServedApp served;
};

TEST_F(StreamedReplies, ALongListingArrivesChunkedByteForByteAsTheWholeReply) {
  for (int n : {1, 40, 2000}) {
    SCOPED_TRACE(n);
    const auto whole = get("/whole/" + std::to_string(n));
    test::Connection c(served.port());
    ASSERT_TRUE(c.send(test::request_text("GET", "/made/" + std::to_string(n))));
    auto made = c.read_reply();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->body, whole.body);
    EXPECT_EQ(made->header("Content-Type"), "application/json; charset=utf-8");
    if (whole.body.size() <= window) {
      // Within the window: exactly today's reply, with its length.
      EXPECT_EQ(made->header("Content-Length"), std::to_string(whole.body.size()));
      EXPECT_FALSE(made->has("Transfer-Encoding"));
    } else {
      EXPECT_EQ(made->header("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(made->has("Content-Length"));
      EXPECT_GT(c.chunks_read(), 2);
    }
    // The connection serves the next request.
    ASSERT_TRUE(c.send(test::request_text("GET", "/whole/1")));
    auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, get("/whole/1").body);
  }
}

TEST_F(StreamedReplies, AnHttp10ClientGetsTheLongListingUpToTheClose) {
  const auto whole = get("/whole/2000");
  test::Connection c(served.port());
  ASSERT_TRUE(c.send("GET /made/2000 HTTP/1.0\r\n\r\n"));
  const std::string raw = c.read_to_close();
  const auto body_at = raw.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  const std::string head = raw.substr(0, body_at);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(raw.substr(body_at + 4), whole.body);
}

TEST_F(StreamedReplies, AFailureAfterTheHeadCutsTheReply) {
  // Within the window the failure is the handler's reply; beyond it the client sees an incomplete body.
  EXPECT_EQ(get("/fails/3").status, 500);
  test::Connection c(served.port());
  ASSERT_TRUE(c.send(test::request_text("GET", "/fails/2000")));
  EXPECT_FALSE(c.read_reply());
  EXPECT_EQ(c.wait_for_close(), test::PeerState::Closed);
}

TEST_F(StreamedReplies, TwoListsGoOutOnlyOnceTheLaterListSaysItHasAnElement) {
  struct Case {
    int n, more;
  } cases[] = {{2000, 3}, {2000, 0}, {3, 3}, {3, 0}};
  for (const Case& k : cases) {
    const std::string size = std::to_string(k.n) + "/" + std::to_string(k.more);
    SCOPED_TRACE(size);
    const auto reply = get("/two/" + size);
    if (k.more == 0) {
      EXPECT_EQ(reply.body, "null");
      EXPECT_EQ(reply.header("Content-Length"), "4");
    } else {
      EXPECT_EQ(reply.body, get("/two-whole/" + size).body);
      EXPECT_EQ(reply.has("Transfer-Encoding"), k.n > 3);
    }
  }
  // Without the question the reply is held whole, whatever its length.
  const auto unsaid = get("/two-unsaid/2000");
  EXPECT_EQ(unsaid.body, get("/two-whole/2000/1").body);
  EXPECT_EQ(unsaid.header("Content-Length"), std::to_string(unsaid.body.size()));
}

TEST_F(StreamedReplies, AClientThatStopsReadingStopsTheMaking) {
  // 400,000 rows make about 28 MB; the client reads the head and stops.
  test::Connection c(served.port());
  ASSERT_TRUE(c.send(test::request_text("GET", "/made/400000")));
  auto settled = [&] {
    int before = -1;
    for (int i = 0; i < 100 && made.load() != before; ++i) {
      before = made.load();
      std::this_thread::sleep_for(200ms);
    }
    return made.load();
  };
  const int stopped = settled();
  // What was made fits the window and the sockets' buffers, far from the whole listing.
  EXPECT_LT(stopped, 400'000 / 2);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(made.load(), stopped);
  // Once the client reads again, the rest comes, whole.
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(made.load(), 400'000);
  EXPECT_EQ(reply->body.size(), get("/whole/400000").body.size());
}

}  // namespace
