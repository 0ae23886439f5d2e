// The readiness probe against a database that answers, one that refuses connections and one that accepts them and
// never speaks: 200 or 503, the check's state named, and never a wait past the probe's limit; both probes served by
// the service over real HTTP.
#include "operations/probes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "platform/pg/loop.hpp"
#include "support/service.hpp"

using namespace selatan;
using namespace std::chrono_literals;
using boost::asio::any_io_executor;
using boost::asio::awaitable;

namespace {

struct Probed {
  web::Reply reply;
  std::chrono::steady_clock::duration took{};
};

Probed probe(const std::string& conninfo) {
  Probed out;
  tests::run_until_done([&](any_io_executor) -> awaitable<void> {
    pg::ThreadConnections connections(pg::ConnectionOptions{conninfo, 10s, 30s}, 2);
    const operations::Probes probes(connections, 500ms);
    const auto start = std::chrono::steady_clock::now();
    out.reply = co_await probes.readyz();
    out.took = std::chrono::steady_clock::now() - start;
  });
  return out;
}

}  // namespace

TEST(Probes, ReadinessNamesTheDatabaseCheckAndItsState) {
  tests::FreshDatabase db;
  // Accepts connections (the system completes them) and never says a word.
  boost::asio::io_context silent_io;
  boost::asio::ip::tcp::acceptor silent(silent_io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  struct Case {
    const char* name;
    std::string conninfo;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"answers", db.conninfo(), 200, R"({"ready":true,"checks":{"database":"ok"}})"},
      {"refuses", "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=5", 503,
       R"({"ready":false,"checks":{"database":"failed"}})"},
      {"silent", "host=127.0.0.1 port=" + silent_port + " dbname=x user=x connect_timeout=5", 503,
       R"({"ready":false,"checks":{"database":"timed out"}})"},
  };
  for (const auto& c : cases) {
    const Probed p = probe(c.conninfo);
    EXPECT_EQ(p.reply.status, c.status) << c.name;
    EXPECT_EQ(p.reply.body, c.body) << c.name;
    EXPECT_EQ(p.reply.headers.get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_LT(p.took, 2s) << c.name;  // the limit is 0.5 s
  }
}

TEST(Probes, TheServiceServesAndIsReady) {
  tests::Service s;
  auto health = s.request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"serving"})");
  auto ready = s.request("GET", "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"ready":true,"checks":{"database":"ok"}})");
}

// With BROKER_CHECK_INTERVAL, /readyz's body and the gauge tell whether the broker was reached at the last look;
// the readiness stays on the database alone. A port where nothing listens and a port that accepts the connection
// and never speaks AMQP both count as unreachable.
TEST(Probes, TheBodyAndAGaugeTellWhetherTheBrokerCanBeReached) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();  // nothing listens there now
  const struct {
    std::string name, url, state, gauge;
  } cases[] = {
      {"the test broker", tests::test_setting("AMQP_URL"), "ok", "1"},
      {"nothing listening", "amqp://guest:guest@127.0.0.1:" + std::to_string(closed_port) + "/", "unreachable", "0"},
      {"a silent listener", "amqp://guest:guest@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
       "unreachable", "0"},
  };
  for (const auto& c : cases) {
    tests::Service s({.env = {{"AMQP_URL", c.url}, {"BROKER_CHECK_INTERVAL", "1"}}});
    std::optional<web::test::HttpReply> ready;
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      ready = s.request("GET", "/readyz");
      if (ready && ready->body.find("\"broker\":\"unknown\"") == std::string::npos) break;
    }
    ASSERT_TRUE(ready) << c.name;
    EXPECT_EQ(ready->status, 200) << c.name;
    EXPECT_EQ(ready->body, R"({"ready":true,"checks":{"database":"ok"},"broker":")" + c.state + "\"}") << c.name;
    auto metrics = s.request("GET", "/metrics");
    ASSERT_TRUE(metrics) << c.name;
    EXPECT_NE(metrics->body.find("\nselatan_broker_reachable " + c.gauge + "\n"), std::string::npos)
        << c.name << "\n" << metrics->body;
  }
  // Without the setting nothing looks at the broker, and the body and metrics are as they always were.
  tests::Service plain;
  auto ready = plain.request("GET", "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, R"({"ready":true,"checks":{"database":"ok"}})");
  auto metrics = plain.request("GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->body.find("selatan_broker_reachable"), std::string::npos);
}
