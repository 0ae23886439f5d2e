// Request ids over real HTTP: every reply carries X-Request-Id, the client's own when it sent a usable one and a
// new one otherwise, whatever the reply (served, refused by the access filter, not found, unreadable request).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "support/service.hpp"

using namespace selatan::tests;
using selatan::web::test::Connection;

namespace {

// Used with regex_match, which needs the whole value to fit: exactly 32 lower-case hex digits. No
// id sent by these tests fits it, so a match proves that the service made the id.
const std::regex new_id("[0-9a-f]{32}");

}  // namespace

TEST(RequestIds, TheClientsOwnWhenUsableElseANewOne) {
  Service service({.env = {{"API_TOKEN", "t0ken"}}});
  const std::pair<std::string, std::string> auth{"Authorization", "Bearer t0ken"};
  // `kept` picks the check below: true wants `sent` back unchanged, false wants a new id in its
  // place. The rows of 128 and 129 characters pin the length limit from both sides.
  const struct {
    const char* what;
    std::string sent;
    bool kept;
  } cases[] = {
      {"every allowed character", "AZaz09._:-", true},
      {"one character", "7", true},
      {"128 characters", std::string(128, 'r'), true},
      {"129 characters", std::string(129, 'r'), false},
      {"a blank inside", "order 17", false},
      {"a slash", "a/b", false},
      {"a byte outside ASCII", "caf\xc3\xa9", false},
      {"a quote", "x\"y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = service.request("GET", "/konsumen/", {auth, {"X-Request-Id", c.sent}});
    ASSERT_TRUE(reply);
    // An unusable id costs only the id: the request itself is still served.
    EXPECT_EQ(reply->status, 200);
    // Exactly one header, so a new id cannot go out next to the client's own.
    EXPECT_EQ(reply->count("X-Request-Id"), 1);
    if (c.kept) EXPECT_EQ(reply->header("X-Request-Id"), c.sent);
    else EXPECT_TRUE(std::regex_match(reply->header("X-Request-Id"), new_id)) << reply->header("X-Request-Id");
  }
  // Without one: new ones, each its own.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto reply = service.request("GET", "/konsumen/1", {auth});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::regex_match(reply->header("X-Request-Id"), new_id)) << reply->header("X-Request-Id");
    seen.insert(reply->header("X-Request-Id"));
  }
  // The set drops repeats, so 50 entries after 50 requests mean that no id came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RequestIds, EveryReplyCarriesOne) {
  Service service({.env = {{"API_TOKEN", "t0ken"}}});
  const std::pair<std::string, std::string> auth{"Authorization", "Bearer t0ken"};
  // The X-Request-Id pair has to stay last in each row's `headers`, since the check below takes
  // the id it expects from `headers.back()`.
  const struct {
    const char* what;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no token", "GET", "/konsumen/", {{"X-Request-Id", "no-token"}}, 401},
      {"no such route", "GET", "/nowhere", {auth, {"X-Request-Id", "nowhere"}}, 404},
      {"a probe", "GET", "/healthz", {{"X-Request-Id", "probe"}}, 200},
      {"a HEAD request", "HEAD", "/konsumen/", {auth, {"X-Request-Id", "head"}}, 200},
      {"a write whose body is not JSON", "POST", "/transaksi/", {auth, {"X-Request-Id", "bad-body"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string_view> body;
    // An opening brace alone is unfinished JSON; the other methods go without a body.
    if (std::string_view(c.method) == "POST") body = "{";
    auto reply = service.request(c.method, c.target, c.headers, body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("X-Request-Id"), c.headers.back().second);
  }
  // A request that cannot be read at all gets a new one.
  Connection raw(service.port());
  // `Host x` has no colon and so is no header field, which makes the whole request unreadable. It
  // is written to the connection as raw bytes to get the malformed line through as it stands.
  ASSERT_TRUE(raw.send("GET /konsumen/ HTTP/1.1\r\nHost x\r\n\r\n"));
  auto refused = raw.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(std::regex_match(refused->header("X-Request-Id"), new_id)) << refused->header("X-Request-Id");
}
