// The service at its connection bound, over real HTTP: many connections that never finish their request head do
// not keep a new client out, whether the connection bound or the descriptor limit is reached first; the probes and
// the metrics are answered while every connection has a request being served; a kept-alive client keeps its
// connection between its requests while new connections come and stay silent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "support/sanitized.hpp"
#include "support/service.hpp"
#include "support/silent_peer.hpp"

using namespace selatan::tests;
using selatan::web::test::Connection;
using selatan::web::test::PeerState;
using selatan::web::test::request_text;

namespace {

struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  bool exhausts_descriptors = false;
};

// UndefinedBehaviorSanitizer checks a virtual call by probing memory through a pipe: in a process with every
// descriptor taken it cannot, and reports a sound call as made on an invalid object (see support/sanitized.hpp).

}  // namespace

TEST(ConnectionLimits, ServesANewClientWhileHalfOpenConnectionsHoldEveryDescriptor) {
  // HTTP_HEADER_TIMEOUT is long, so that no connection ends by its deadline while the test runs.
  const Case cases[] = {
      {"the default bound, half of 64 descriptors", {{"HTTP_HEADER_TIMEOUT", "600"}}},
      {"a bound above the descriptor limit", {{"HTTP_HEADER_TIMEOUT", "600"}, {"HTTP_MAX_CONNECTIONS", "100000"}}, true},
      {"a bound of 5", {{"HTTP_HEADER_TIMEOUT", "600"}, {"HTTP_MAX_CONNECTIONS", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.exhausts_descriptors && sanitized) continue;  // see `sanitized`; the release suite runs it
    Service service({.env = c.env, .descriptor_limit = 64});
    std::vector<std::unique_ptr<Connection>> half_open;
    for (int i = 0; i < 150; ++i) {
      half_open.push_back(std::make_unique<Connection>(service.port()));
      half_open.back()->send("GET /konsumen/ HTTP/1.1\r\nHost: x\r\n");
    }
    auto reply = service.request("GET", "/konsumen/");
    ASSERT_TRUE(reply) << service.process().out() << service.process().err();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "null");
    // The first half-open connection, idle the longest, made room.
    EXPECT_EQ(half_open.front()->wait_for_close(), selatan::web::test::PeerState::Closed);
  }
}

// A reply that shows times in the database's zone, asked while half-open connections hold every descriptor: the
// zone's data was read at the start, so the reply needs no descriptor to convert them.
TEST(ConnectionLimits, ShowsTimesInTheDatabasesZoneWhileEveryDescriptorIsTaken) {
  if (sanitized) GTEST_SKIP() << "see `sanitized`; the release suite runs it";
  ServiceOptions options = in_jakarta();
  options.env = {{"HTTP_HEADER_TIMEOUT", "600"}, {"HTTP_MAX_CONNECTIONS", "100000"}};
  options.descriptor_limit = 64;
  Service service(options);
  const std::string id = add_konsumen(service.db, "nik, date_birth", "'3174', '1990-05-17'");
  std::vector<std::unique_ptr<Connection>> half_open;
  for (int i = 0; i < 150; ++i) {
    half_open.push_back(std::make_unique<Connection>(service.port()));
    half_open.back()->send("GET /konsumen/ HTTP/1.1\r\nHost: x\r\n");
  }
  auto reply = service.request("GET", "/konsumen/" + id);
  ASSERT_TRUE(reply) << service.process().out() << service.process().err();
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find(R"("Created_date":"2024-05-01T20:59:58.25+07:00")"), std::string::npos) << reply->body;
}

// Four consumer writes on a broker that never speaks hold the four places of HTTP_MAX_CONNECTIONS=4 (each waits
// on its publication): the probes and the metrics are still answered, each on a connection of its own, more of
// them than the reserve past the bound holds; any other request gets 503 and the close.
TEST(ConnectionLimits, AnswersTheProbesAndTheMetricsWhileEveryConnectionIsBusy) {
  SilentPeer frozen;
  Service service({.env = {{"AMQP_URL", frozen.amqp_url()}, {"HTTP_MAX_CONNECTIONS", "4"}}});
  const std::string body =
      R"({"Nik":"1","Full_name":"A","Legal_name":"A","Email":"a@x.co","Place_birth":"J","Date_birth":"1990-01-01",)"
      R"("Salary":1,"Foto_ktp":"k","Foto_selfie":"s"})";
  std::vector<std::unique_ptr<Connection>> writes;
  for (int i = 0; i < 4; ++i) {
    writes.push_back(std::make_unique<Connection>(service.port()));
    ASSERT_TRUE(writes.back()->send(request_text("POST", "/konsumen/", {}, body)));
  }
  ASSERT_TRUE(frozen.wait_accepted(4));
  const struct {
    const char* path;
    const char* holds;
  } operations[] = {{"/healthz", "serving"}, {"/readyz", "\"ready\":true"}, {"/metrics", "selatan_http_requests_total"}};
  for (int round = 0; round < 15; ++round) {
    for (const auto& op : operations) {
      auto reply = service.request("GET", op.path);
      ASSERT_TRUE(reply) << op.path << " in round " << round;
      EXPECT_EQ(reply->status, 200) << op.path;
      EXPECT_NE(reply->body.find(op.holds), std::string::npos) << reply->body;
    }
  }
  Connection other(service.port());
  ASSERT_TRUE(other.send(request_text("GET", "/konsumen/1")));
  auto refused = other.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Service Unavailable\n");
  EXPECT_EQ(other.wait_for_close(), PeerState::Closed);
  for (auto& write : writes) EXPECT_FALSE(write->readable());  // still waiting on the broker, never shed
}

// At HTTP_MAX_CONNECTIONS=16, new connections that never send a byte come in bursts, each more than the bound,
// while one client sends its requests on one kept-alive connection with pauses between them: the silent ones make
// room for each other, oldest first, and every request of the kept-alive client is answered on its connection.
TEST(ConnectionLimits, AKeptAliveClientKeepsItsConnectionThroughAFloodOfSilentOnes) {
  Service service({.env = {{"HTTP_MAX_CONNECTIONS", "16"}, {"HTTP_HEADER_TIMEOUT", "600"}}});
  Connection kept(service.port());
  std::vector<std::unique_ptr<Connection>> silent;
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(kept.send(request_text("GET", "/konsumen/1"))) << round;
    auto reply = kept.read_reply();
    ASSERT_TRUE(reply) << "round " << round;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "null");
    for (int i = 0; i < 40; ++i)
      silent.push_back(std::make_unique<Connection>(service.port(), std::chrono::milliseconds(500)));
  }
  // The oldest silent connections went; the newest still hold their places.
  EXPECT_EQ(silent.front()->wait_for_close(), PeerState::Closed);
  EXPECT_EQ(silent.back()->wait_for_close(), PeerState::Silent);
}
