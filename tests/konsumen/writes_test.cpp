// Consumer writes over real HTTP through the real broker: the checks, the messages byte for byte, the replies,
// a broker that is down or holds a queue with other flags, and each write's audit event.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "konsumen/handlers.hpp"
#include "platform/amqp/broker_client.hpp"
#include "support/service.hpp"
#include "support/silent_peer.hpp"

using namespace selatan;
using namespace selatan::tests;
namespace broker = selatan::amqp::testing;

namespace {

const char* queues[] = {"createKonsumens", "sendEmailToKonsumens", "updateKonsumens"};

// Every test starts and ends with the service's queues gone.
class KonsumenWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto b = broker::test_broker(&why);
    ASSERT_TRUE(b) << why;
    uri = *b;
    for (auto q : queues) broker::delete_queue(uri, q);
  }
  void TearDown() override {
    for (auto q : queues) broker::delete_queue(uri, q);
  }
  std::optional<broker::Message> take(const char* queue) { return broker::get_message(uri, queue); }
  amqp::Uri uri;
};

// The request's own spacing, key order and unknown keys.
const std::string valid_body =
    "{ \"Salary\" : 5000000,\n \"nik\":\"3174\", \"Full_name\":\"Budi <B&B>\", \"Legal_name\":\"Budi\","
    "\"Email\":\"budi@example.test\",\"Place_birth\":\"Jakarta\",\"Date_birth\":\"1990-05-17\","
    "\"Foto_ktp\":\"k.jpg\",\"Foto_selfie\":\"s.jpg\", \"Id\": 99, \"extra\": [1,2] }";

int sent_lines(const std::string& err) {
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}  \[x\] Sent send data\n)");
  return static_cast<int>(std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator()));
}

}  // namespace

TEST_F(KonsumenWrites, CreateHandsTheBodyByteForByteToBothQueues) {
  Service service;
  auto reply = service.request("POST", "/konsumen/", {}, valid_body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\"Successfully insert data\"");
  for (auto q : {"createKonsumens", "sendEmailToKonsumens"}) {
    auto m = take(q);
    ASSERT_TRUE(m) << q;
    EXPECT_EQ(m->body, valid_body) << q;
    EXPECT_EQ(m->content_type, "text/plain") << q;
    EXPECT_EQ(m->delivery_mode, 0) << q;
    EXPECT_FALSE(take(q)) << q;
  }
  service.process().signal(SIGTERM);
  auto result = service.process().finish();
  EXPECT_EQ(sent_lines(result.err), 2) << result.err;
}

// The texts of the writes' replies are the ones the API description quotes for their 200, the update's with its id.
TEST_F(KonsumenWrites, TheirRepliesAreTheTextsTheApiDescriptionQuotes) {
  Service service;
  const auto document = service.request("GET", "/openapi.json");
  ASSERT_TRUE(document);
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(document->body.c_str()).HasParseError());
  const struct {
    const char *method, *target, *path, *quoted;
  } cases[] = {{"POST", "/konsumen/", "/konsumen/", "\"Successfully insert data\""},
               {"PUT", "/konsumen/7", "/konsumen/{id}", "\"Successfully update data with id <id>\""}};
  for (const auto& c : cases) {
    auto reply = service.request(c.method, c.target, {}, valid_body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    const std::string described =
        doc["paths"][c.path][std::string(c.method) == "POST" ? "post" : "put"]["responses"]["200"]["description"]
            .GetString();
    EXPECT_EQ(described.find(c.quoted), 0u) << described;
    // The reply is that text, its id in the place of <id>.
    EXPECT_EQ("\"" + std::regex_replace(reply->body.substr(1, reply->body.size() - 2), std::regex("7$"), "<id>") + "\"",
              c.quoted);
  }
}

TEST_F(KonsumenWrites, TheBrokerMayBeNamedByAMountedSecretFile) {
  // AMQP_URL_FILE names a file holding the broker's URI, its password in it, with a final line feed.
  char name[] = "/tmp/selatan-amqp-XXXXXX";
  const std::filesystem::path folder = mkdtemp(name);
  std::ofstream(folder / "amqp_url") << test_setting("AMQP_URL") << "\n";
  {
    Service service({.env = {{"AMQP_URL", "<unset>"}, {"AMQP_URL_FILE", (folder / "amqp_url").string()}}});
    auto reply = service.request("POST", "/konsumen/", {}, valid_body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "\"Successfully insert data\"");
    for (auto q : {"createKonsumens", "sendEmailToKonsumens"}) {
      auto m = take(q);
      ASSERT_TRUE(m) << q;
      EXPECT_EQ(m->body, valid_body) << q;
    }
  }
  std::filesystem::remove_all(folder);
}

TEST_F(KonsumenWrites, UpdateHandsTheRecordBuiltFromPathAndBody) {
  Service service;
  struct Case {
    std::string id;
    std::string body;
    std::string message;
  } cases[] = {
      {"42", valid_body,
       R"({"Id":42,"Email":"budi@example.test","Nik":"3174","Full_name":"Budi \u003cB\u0026B\u003e",)"
       R"("Legal_name":"Budi","Place_birth":"Jakarta","Salary":5000000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg",)"
       R"("Date_birth":"1990-05-17T00:00:00Z","Created_date":"0001-01-01T00:00:00Z",)"
       R"("Updated_date":"0001-01-01T00:00:00Z"})"},
      {"abc", std::regex_replace(valid_body, std::regex("1990-05-17"), "17/05/1990"),
       R"({"Id":0,"Email":"budi@example.test","Nik":"3174","Full_name":"Budi \u003cB\u0026B\u003e",)"
       R"("Legal_name":"Budi","Place_birth":"Jakarta","Salary":5000000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg",)"
       R"("Date_birth":"0001-01-01T00:00:00Z","Created_date":"0001-01-01T00:00:00Z",)"
       R"("Updated_date":"0001-01-01T00:00:00Z"})"},
      {"-9223372036854775809", std::regex_replace(valid_body, std::regex("1990-05-17"), "1990-02-30"),
       R"({"Id":-9223372036854775808,"Email":"budi@example.test","Nik":"3174",)"
       R"("Full_name":"Budi \u003cB\u0026B\u003e","Legal_name":"Budi","Place_birth":"Jakarta","Salary":5000000,)"
       R"("Foto_ktp":"k.jpg","Foto_selfie":"s.jpg","Date_birth":"0001-01-01T00:00:00Z",)"
       R"("Created_date":"0001-01-01T00:00:00Z","Updated_date":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    auto reply = service.request("PUT", "/konsumen/" + c.id, {}, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << c.id;
    EXPECT_EQ(reply->body, "\"Successfully update data with id " + c.id + "\"");
    auto m = take("updateKonsumens");
    ASSERT_TRUE(m) << c.id;
    EXPECT_EQ(m->body, c.message);
    EXPECT_EQ(m->content_type, "text/plain");
  }
}

// Each published write has its audit event by the time its reply comes, with the reply's status and request id.
TEST_F(KonsumenWrites, EachPublishedWriteHasItsAuditEventWhenItsReplyComes) {
  Service service;
  struct Case {
    const char* method;
    const char* target;
    const char* queue;  // where its message went
  };
  for (const Case& c : {Case{"POST", "/konsumen/", "createKonsumens"}, Case{"PUT", "/konsumen/42", "updateKonsumens"}}) {
    auto reply = service.request(c.method, c.target, {{"X-Request-Id", std::string("konsumen-") + c.method}},
                                 valid_body);
    ASSERT_TRUE(reply) << c.method;
    ASSERT_EQ(reply->status, 200) << c.method;
    EXPECT_EQ(reply->header("X-Request-Id"), std::string("konsumen-") + c.method);
    EXPECT_EQ(service.db.sql("SELECT string_agg(actor || '|' || method || '|' || path || '|' || status || '|' || "
                             "client, ',') FROM audit_events WHERE request_id = 'konsumen-" +
                             std::string(c.method) + "'"),
              std::string("anonymous|") + c.method + "|" + c.target + "|200|127.0.0.1");
    EXPECT_TRUE(take(c.queue)) << c.queue;
  }
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM audit_events"), "2");
}

TEST_F(KonsumenWrites, ABodyThatFailsItsCheckNeverReachesTheBroker) {
  Service service;
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::string reply;
  } cases[] = {
      {"POST", "/konsumen/", "", "\"Nik Can not be empty\""},
      {"POST", "/konsumen/", std::regex_replace(valid_body, std::regex("budi@example.test"), "budi@example"),
       "\"Email Must be a valid email address\""},
      {"PUT", "/konsumen/1", std::regex_replace(valid_body, std::regex("5000000"), "5e6"),
       "\"Salary Can not be empty\""},
  };
  for (const auto& c : cases) {
    auto reply = service.request(c.method, c.target, {}, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << c.reply;
    EXPECT_EQ(reply->body, c.reply);
  }
  for (auto q : queues) EXPECT_TRUE(broker::declare_queue(uri, q, {.passive = true}).refusal) << q << " exists";
}

TEST_F(KonsumenWrites, ABrokerThatIsDownGivesErrorAt500AtOnce) {
  Service service({.env = {{"AMQP_URL", "amqp://guest:guest@127.0.0.1:1/"}}});
  auto start = std::chrono::steady_clock::now();
  for (auto [method, target] : {std::pair{"POST", "/konsumen/"}, std::pair{"PUT", "/konsumen/3"}}) {
    auto reply = service.request(method, target, {}, valid_body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500) << method;
    EXPECT_EQ(reply->body, "\"Error\"") << method;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // a hang guard
}

TEST_F(KonsumenWrites, AQueueWithOtherFlagsFailsTheCreateAndNothingIsMailed) {
  ASSERT_FALSE(broker::declare_queue(uri, "createKonsumens", {.durable = true}).refusal);
  Service service;
  auto reply = service.request("POST", "/konsumen/", {}, valid_body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "\"Error\"");
  EXPECT_FALSE(take("createKonsumens"));
  EXPECT_TRUE(broker::declare_queue(uri, "sendEmailToKonsumens", {.passive = true}).refusal)
      << "the mail message was published after a failed create";
}

TEST_F(KonsumenWrites, ARefusedLoginGivesErrorAndNeverShowsThePassword) {
  const std::string password = "n0t-the-guest-pa55";
  Service service({.env = {{"AMQP_URL", "amqp://guest:" + password + "@127.0.0.1:" + std::to_string(uri.port) + "/"}}});
  auto reply = service.request("POST", "/konsumen/", {}, valid_body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "\"Error\"");
  EXPECT_TRUE(broker::declare_queue(uri, "sendEmailToKonsumens", {.passive = true}).refusal);
  service.process().signal(SIGTERM);
  auto result = service.process().finish();
  EXPECT_EQ(result.out.find(password), std::string::npos);
  EXPECT_EQ(result.err.find(password), std::string::npos);
  EXPECT_EQ(result.out.find(test_setting("DB_PASSWORD")), std::string::npos);
}

namespace {

// The connections among `pending` whose reply has come, taken out of it; waits up to `within` for `count` of them.
std::vector<std::unique_ptr<web::test::Connection>> answered(std::vector<std::unique_ptr<web::test::Connection>>& pending,
                                                              std::size_t count, std::chrono::milliseconds within) {
  std::vector<std::unique_ptr<web::test::Connection>> done;
  const auto until = std::chrono::steady_clock::now() + within;
  while (done.size() < count && std::chrono::steady_clock::now() < until) {
    for (auto it = pending.begin(); it != pending.end();) {
      if ((*it)->readable()) {
        done.push_back(std::move(*it));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done;
}

}  // namespace

// A broker that accepts connections and never speaks holds each publication thread until its handshake's time
// limit. The writes waiting for those threads are bounded: past the bound a write is answered "Error"/503 at once,
// a write that waited the longest wait is answered so too, and neither reaches the broker; the probes answer.
TEST_F(KonsumenWrites, AFrozenBrokerHoldsTheBoundOfWritesAndTheRestAre503WithoutReachingIt) {
  const web::CallBounds bounds = konsumen::Handlers::publishing_bounds;
  SilentPeer frozen;
  Service service({.env = {{"AMQP_URL", frozen.amqp_url()}}});
  const std::size_t held = bounds.threads + bounds.waiting, past = 20;
  std::vector<std::unique_ptr<web::test::Connection>> pending;
  for (std::size_t i = 0; i < held + past; ++i) {
    pending.push_back(std::make_unique<web::test::Connection>(service.port(), std::chrono::seconds(5)));
    const bool create = i % 2 == 0;
    ASSERT_TRUE(pending.back()->send(web::test::request_text(create ? "POST" : "PUT",
                                                             create ? "/konsumen/" : "/konsumen/7", {}, valid_body)));
  }
  // Those past the bound are answered while every publication thread is held and before any wait is over.
  auto at_once = answered(pending, past, bounds.wait - std::chrono::milliseconds(500));
  ASSERT_EQ(at_once.size(), past);
  for (auto& c : at_once) {
    auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "\"Error\"");
    EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
  }
  for (const char* probe : {"/healthz", "/readyz"}) {
    auto reply = service.request("GET", probe);
    ASSERT_TRUE(reply) << probe;
    EXPECT_EQ(reply->status, 200) << probe;
  }
  // The waiting ones give up once their wait is over; the held threads are the only ones at the broker.
  auto given_up = answered(pending, bounds.waiting, bounds.wait + std::chrono::seconds(10));
  ASSERT_EQ(given_up.size(), bounds.waiting);
  for (auto& c : given_up) {
    auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "\"Error\"");
  }
  EXPECT_EQ(pending.size(), bounds.threads);
  EXPECT_EQ(frozen.accepted(), static_cast<int>(bounds.threads));
  auto metrics = service.request("GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("selatan_http_requests_total{method=\"POST\",route=\"/konsumen/\",status=\"503\"}"),
            std::string::npos)
      << metrics->body;
  service.process().signal(SIGTERM);
  auto result = service.process().finish();
  EXPECT_NE(result.err.find("failed: broker: " + std::to_string(bounds.waiting) +
                            " writes wait for a publication thread already"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("failed: broker: no publication thread was free within 5 s"), std::string::npos)
      << result.err;
}
