// The CORS filter: origin patterns, and over HTTP with every list set: ordinary requests with and without Origin,
// preflights (method case, header filtering, paths without route), OPTIONS without the request headers.
#include "platform/web/cors.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/web/http_client.hpp"
#include "platform/web/json_replies.hpp"
#include "platform/web/test_server.hpp"

using namespace selatan::web;
using selatan::web::test::HttpReply;
using selatan::web::test::request;

namespace {

// Any origin, credentials, and each of the three lists set.
CorsOptions every_list() {
  // Order and spelling of the entries matter to the tests, since replies show each list joined
  // with commas exactly as written here.
  return CorsOptions{.allow_origins = {"*"},
                     .allow_credentials = true,
                     .allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"},
                     .allow_headers = {"Origin", "Authorization", "Access-Control-Allow-Origin"},
                     .expose_headers = {"Content-Length", "Access-Control-Allow-Origin"}};
}

// The pattern is anchored at both ends. "*" becomes ".*", "?" becomes "." and other metacharacters
// get a backslash, so a dot in a host name stands only for itself.
TEST(OriginPattern, EscapesMetacharactersAndTurnsStarsAndQuestionMarksIntoWildcards) {
  EXPECT_EQ(origin_pattern("*"), "^.*$");
  EXPECT_EQ(origin_pattern("http://*.example.com"), R"(^http://.*\.example\.com$)");
  EXPECT_EQ(origin_pattern("http://a?.io:8080"), R"(^http://a.\.io:8080$)");
  EXPECT_EQ(origin_pattern(R"(x\(+)|[]{}^$)"), R"(^x\\\(\+\)\|\[\]\{\}\^\$$)");
}

TEST(OriginPattern, StarMatchesAnyOriginWithoutALineFeed) {
  CorsOptions o;
  o.allow_origins = {"*"};
  CorsFilter any(o);
  for (std::string origin : {"", "http://a.example", "null", "caf\xe9 \xff\xfe", "a\rb"}) {
    EXPECT_TRUE(any.origin_allowed(origin)) << origin;
  }
  for (std::string origin : {"a\nb", "a\n", "\n"}) EXPECT_FALSE(any.origin_allowed(origin));

  o.allow_origins = {"http://*.example.com", "https://app?.io"};
  CorsFilter some(o);
  EXPECT_TRUE(some.origin_allowed("http://x.example.com"));
  EXPECT_TRUE(some.origin_allowed("http://.example.com"));
  // Fails because the dot before "com" is escaped.
  EXPECT_FALSE(some.origin_allowed("http://x.exampleXcom"));
  // Fails because of the anchor at the end: a matching beginning is not enough.
  EXPECT_FALSE(some.origin_allowed("http://x.example.com.evil"));
  EXPECT_TRUE(some.origin_allowed("https://app1.io"));
  EXPECT_FALSE(some.origin_allowed("https://app.io"));
  EXPECT_FALSE(some.origin_allowed(""));
}

// The CORS filter with every list set in front of a route that counts its calls.
class Cors : public ::testing::Test {
 protected:
  // The handler is static and has no fixture to write to, so the counter is static too. It is
  // atomic because the handler runs while the test's own thread waits in a blocking request.
  static boost::asio::awaitable<Reply> hit(Context&) {
    ++calls;
    co_return JsonReplies().text("hit");
  }
  static inline std::atomic<int> calls{0};

  void SetUp() override {
    // The static counter outlives the fixture of a single test, so each test has to start it from
    // 0.
    calls = 0;
    ASSERT_TRUE(served.app.router().add("GET", "/konsumen/", hit));
    // OPTIONS has a route of its own so that a preflight wrongly passed on would show up in the
    // counter.
    ASSERT_TRUE(served.app.router().add("OPTIONS", "/konsumen/", hit));
    served.app.insert_filter("*", cors_filter(every_list()));
    served.start();
  }

  HttpReply send(std::string_view method, std::string_view target,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
    auto reply = request(served.port(), method, target, headers);
    // The fatal gtest assertions return from a void function and cannot be used here, where a
    // reply is returned; throwing ends the test instead.
    if (!reply) throw std::runtime_error("no reply");
    return *reply;
  }

  static void expect_ordinary_headers(const HttpReply& r, const std::string& origin) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Origin,Authorization,Access-Control-Allow-Origin");
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Content-Length,Access-Control-Allow-Origin");
    EXPECT_FALSE(r.has("Access-Control-Max-Age"));
    // header() gives only the first match, so a header sent twice would pass the checks above;
    // counting catches it.
    for (const char* h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                          "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                          "Access-Control-Expose-Headers"}) {
      EXPECT_EQ(r.count(h), 1) << h;
    }
  }

  selatan::web::test::ServedApp served;
};

// The origin itself comes back although the pattern is "*", since browsers refuse a literal "*" on
// requests with credentials. The last origin holds a byte that is not UTF-8 and must return
// unchanged.
TEST_F(Cors, EchoesTheOriginOfAnOrdinaryRequestByteForByte) {
  for (std::string origin : {"http://localhost:3000", "https://x.example", "null", "http://caf\xe9.example"}) {
    auto r = send("GET", "/konsumen/", {{"Origin", origin}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\"hit\"");
    expect_ordinary_headers(r, origin);
  }
  EXPECT_EQ(calls, 4);
}

TEST_F(Cors, GivesARequestWithoutOriginAllFiveHeadersWithAnEmptyOrigin) {
  auto r = send("GET", "/konsumen/", {});
  EXPECT_EQ(r.status, 200);
  expect_ordinary_headers(r, "");
  // header() gives empty text for a missing header as well, so only this line proves that the
  // header was sent.
  EXPECT_TRUE(r.has("Access-Control-Allow-Origin"));
}

// The first filter adds the header twice before the CORS filter runs. One header with the
// request's origin must remain, so the filter has to replace values rather than add to them.
TEST(CorsHeaders, ReplaceValuesSetBeforeTheFilter) {
  selatan::web::test::ServedApp other;
  other.app.insert_filter("*", [](Context& ctx) {
    ctx.response.headers().add("Access-Control-Allow-Origin", "stale");
    ctx.response.headers().add("Access-Control-Allow-Origin", "stale2");
  });
  other.app.insert_filter("*", cors_filter(every_list()));
  other.start();
  auto r = request(other.port(), "GET", "/none", {{"Origin", "http://o"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // the ordinary request goes on to routing
  EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 1);
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://o");
}

// The requested method is compared with its case, so "delete" gets no method list. Requested
// headers are compared without case and come back as the client spelled them, trimmed, with
// unlisted and empty names dropped and repeats kept: " ORIGIN ,x-y,Authorization,,
// origin,\tOrigin\t" gives "ORIGIN,Authorization,origin,Origin".
TEST_F(Cors, AnswersPreflightsItselfWithFilteredMethodsAndHeaders) {
  struct Case {
    std::string method, headers;
    std::optional<std::string> allow_methods, allow_headers;  // nothing: header left out
  } cases[] = {
      {"DELETE", "", "GET,POST,PUT,DELETE,OPTIONS", std::nullopt},
      {"delete", "", std::nullopt, std::nullopt},
      {"PATCH", "", std::nullopt, std::nullopt},
      {"GET", "content-type, authorization", "GET,POST,PUT,DELETE,OPTIONS", "authorization"},
      {"", "Content-Type", std::nullopt, std::nullopt},
      {"", " ORIGIN ,x-y,Authorization,, origin,\tOrigin\t", std::nullopt, "ORIGIN,Authorization,origin,Origin"},
      {"POST", "access-control-allow-origin,Access-Control-Allow-Credentials", "GET,POST,PUT,DELETE,OPTIONS",
       "access-control-allow-origin"},
      // U+017F LONG S folds to "s", as Unicode case folding has it.
      {"PUT", "Acce\xc5\xbf\xc5\xbf-Control-Allow-Origin", "GET,POST,PUT,DELETE,OPTIONS",
       "Acce\xc5\xbf\xc5\xbf-Control-Allow-Origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " / " + c.headers);
    std::vector<std::pair<std::string, std::string>> h{{"Origin", "http://app.example"}};
    // An empty text means that the header is not sent. The cases with an empty method therefore
    // show that the request for headers alone makes a preflight.
    if (!c.method.empty()) h.emplace_back("Access-Control-Request-Method", c.method);
    if (!c.headers.empty()) h.emplace_back("Access-Control-Request-Headers", c.headers);
    auto r = send("OPTIONS", "/konsumen/", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "0");
    // Keeps a missing header apart from one with an empty value, which header() alone cannot do.
    auto value = [&](const char* h) { return r.has(h) ? std::optional<std::string>(r.header(h)) : std::nullopt; };
    EXPECT_EQ(value("Access-Control-Allow-Methods"), c.allow_methods);
    EXPECT_EQ(value("Access-Control-Allow-Headers"), c.allow_headers);
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://app.example");
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Content-Length,Access-Control-Allow-Origin");
    EXPECT_FALSE(r.has("Access-Control-Max-Age"));
    EXPECT_FALSE(r.has("Content-Type"));
  }
  EXPECT_EQ(calls, 0);  // the OPTIONS route never ran
}

// The filter answers before routing, so an unknown path, the "*" target and a malformed percent
// escape all get 200 instead of a routing error.
TEST_F(Cors, EndsAPreflightToAPathWithoutRoute) {
  for (const char* target : {"/no/such/path", "*", "/konsumen/%zz"}) {
    auto r = send("OPTIONS", target, {{"Origin", "http://a"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  }
}

// Without a request header to answer, OPTIONS goes on to routing: it reaches its handler on a
// known path and gets 404 elsewhere, with the ordinary CORS headers in both replies.
TEST_F(Cors, TreatsOptionsWithoutRequestHeadersAsAnOrdinaryRequest) {
  auto routed = send("OPTIONS", "/konsumen/", {{"Origin", "http://a"}});
  EXPECT_EQ(routed.status, 200);
  EXPECT_EQ(routed.body, "\"hit\"");
  expect_ordinary_headers(routed, "http://a");
  EXPECT_EQ(calls, 1);

  // The request method header is present but empty, and counts as if it were absent.
  auto unrouted = send("OPTIONS", "/transaksi/", {{"Origin", "http://a"}, {"Access-Control-Request-Method", ""}});
  EXPECT_EQ(unrouted.status, 404);
  EXPECT_EQ(unrouted.body, "Not Found\n");
  expect_ordinary_headers(unrouted, "http://a");

  // A lower-case method is no preflight either.
  auto lower = send("options", "/konsumen/", {{"Origin", "http://a"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(lower.status, 404);
  expect_ordinary_headers(lower, "http://a");
}

// A foreign origin is not refused. The ordinary request still reaches routing and gets its 404,
// and the preflight still ends with an empty 200; only the missing headers tell the browser to
// withhold access.
TEST(CorsOrigins, LeavesOutEveryHeaderForAnOriginThatMatchesNoPattern) {
  selatan::web::test::ServedApp served;
  CorsOptions o = every_list();
  o.allow_origins = {"http://*.example.com"};
  served.app.insert_filter("*", cors_filter(o));
  served.start();

  auto ordinary = request(served.port(), "GET", "/x", {{"Origin", "http://evil.org"}});
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(ordinary->status, 404);
  auto preflight = request(served.port(), "OPTIONS", "/x",
                           {{"Origin", "http://evil.org"}, {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->body, "");
  for (const auto* r : {&*ordinary, &*preflight}) {
    // rfind with position 0 looks only at the start of the name, so a result of 0 would mean that
    // it begins with the prefix.
    for (const auto& [name, value] : r->headers) EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
  }

  // Shows that the same server does send the header to a matching origin, so its absence above
  // comes from the pattern.
  auto allowed = request(served.port(), "GET", "/x", {{"Origin", "http://a.example.com"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->header("Access-Control-Allow-Origin"), "http://a.example.com");
}

}  // namespace
