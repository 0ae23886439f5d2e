// Over real HTTP against the service: the access token (every route but the probes, the metrics and the CORS
// preflight needs it; without it a 401 and no handler runs), the access log, and the start-up warning of an API
// served beyond loopback without a token.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "support/service.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

constexpr const char* token = "s3cret-T0ken";

const char* const consumer =
    R"({"Salary":5000000,"Nik":"3174","Full_name":"Budi","Legal_name":"Budi","Email":"budi@example.test",)"
    R"("Place_birth":"Jakarta","Date_birth":"1990-05-17","Foto_ktp":"k.jpg","Foto_selfie":"s.jpg"})";

}  // namespace

TEST(AccessToken, EveryRouteButTheProbesAndPreflightNeedsIt) {
  // No broker listens: a consumer write whose handler runs fails with 500, so a 401 shows it never ran.
  Service s({.env = {{"API_TOKEN", token}, {"AMQP_URL", "amqp://guest:guest@127.0.0.1:1/"}}});
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string bearer = std::string("Bearer ") + token;
  const std::vector<Case> cases = {
      {"GET", "/konsumen/", {}, 401},
      {"GET", "/konsumen/", {{"Authorization", "Bearer wrong"}}, 401},
      {"GET", "/konsumen/", {{"Authorization", bearer + "x"}}, 401},
      {"GET", "/konsumen/", {{"Authorization", std::string("Basic ") + token}}, 401},
      {"GET", "/konsumen/", {{"Authorization", token}}, 401},
      {"GET", "/nowhere", {}, 401},
      {"POST", "/konsumen/", {}, 401},
      {"GET", "/konsumen/", {{"Authorization", bearer}}, 200},
      {"GET", "/konsumen/", {{"Authorization", std::string("bearer ") + token}}, 200},
      {"POST", "/konsumen/", {{"Authorization", bearer}}, 500},
      {"GET", "/healthz", {}, 200},
      {"GET", "/readyz", {}, 200},
      {"OPTIONS", "/konsumen/", {{"Origin", "http://app.test"}, {"Access-Control-Request-Method", "POST"}}, 200},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    std::optional<std::string_view> body;
    if (std::string_view(c.method) == "POST") {
      headers.emplace_back("Content-Type", "application/json");
      body = consumer;
    }
    auto reply = s.request(c.method, c.target, headers, body);
    ASSERT_TRUE(reply) << c.method << " " << c.target;
    const std::string what = std::string(c.method) + " " + c.target + " " +
                             (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(reply->status, c.status) << what;
    if (c.status == 401) {
      EXPECT_EQ(reply->header("WWW-Authenticate"), "Bearer") << what;
      EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8") << what;
      EXPECT_EQ(reply->body, "\"Unauthorized\"") << what;
    }
  }
  s.process().signal(SIGTERM);
  auto ended = s.process().finish();
  EXPECT_EQ(ended.out.find(token), std::string::npos);  // the token is never printed
  EXPECT_EQ(ended.err.find(token), std::string::npos);
}

// One line per request: time, method, path, status, bytes, duration; never a header's, the query's or the body's
// content.
TEST(AccessLog, OneLinePerRequestWithoutContent) {
  Service s({.env = {{"ACCESS_LOG", "on"}}});
  auto listed = s.request("GET", "/konsumen/?secret=q-value", {{"Authorization", "Bearer h-value"}});
  ASSERT_TRUE(listed);
  auto missing = s.request("GET", "/nowhere");
  ASSERT_TRUE(missing);
  s.process().signal(SIGTERM);
  const std::string err = s.process().finish().err;
  const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (\S+) (\d{3}) (\d+) (\d+\.\d{3})ms\n)");
  std::vector<std::string> seen;
  for (std::sregex_iterator m(err.begin(), err.end(), line), end; m != end; ++m)
    seen.push_back((*m)[2].str() + " " + (*m)[3].str() + " " + (*m)[4].str());
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /konsumen/ 200", "GET /nowhere 404"})) << err;
  for (const char* secret : {"q-value", "h-value"}) EXPECT_EQ(err.find(secret), std::string::npos) << err;
}

TEST(AccessLog, OffByDefault) {
  Service quiet;
  ASSERT_TRUE(quiet.request("GET", "/konsumen/"));
  quiet.process().signal(SIGTERM);
  EXPECT_EQ(quiet.process().finish().err, "");
}

// Served on every interface without a token: one warning line on stderr; on loopback or with a token, none.
TEST(AccessToken, StartUpWarnsWhenTheApiIsOpenBeyondLoopback) {
  struct Case {
    std::map<std::string, std::string> env;
    bool warned;
  };
  const Case cases[] = {
      {{{"HTTP_ADDR", "0.0.0.0:0"}}, true},
      {{{"HTTP_ADDR", "0.0.0.0:0"}, {"API_TOKEN", token}}, false},
      {{{"HTTP_ADDR", "127.0.0.1:0"}}, false},
  };
  FreshDatabase db;
  for (const auto& c : cases) {
    auto env = db.service_env();
    for (const auto& [k, v] : c.env) env[k] = v;
    Child service({service_binary()}, env);
    ASSERT_TRUE(service.wait_for_out("http server Running on http://", 15s)) << service.out();
    service.signal(SIGTERM);
    const std::string err = service.finish().err;
    const std::string warning = "selatan: warning: the API is served on 0.0.0.0:0 without API_TOKEN: whoever "
                                "reaches it reads and writes every record\n";
    EXPECT_EQ(err, c.warned ? warning : "") << c.env.at("HTTP_ADDR");
  }
}
