// The router: registration checks, matching of fixed and parameter segments, path splitting and decoding, and
// the same cases over HTTP.
#include "platform/web/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/web/http_client.hpp"
#include "platform/web/json_replies.hpp"
#include "platform/web/path.hpp"
#include "platform/web/test_server.hpp"

using namespace selatan;
using namespace selatan::web;
using ::testing::HasSubstr;

namespace {

// A handler that replies with its name and the parameters the route bound, as "name id=... filename=...".
Handler echo(std::string name) {
  // The name is copied into the handler, which outlives this call because the router keeps it.
  return [name](Context& ctx) -> boost::asio::awaitable<Reply> {
    std::string text = name;
    for (const char* p : {":id", ":filename"}) {
      // Skips parameters the route did not bind, as they read as empty. The step p + 1 drops the
      // colon, so :id bound to 5 adds " id=5".
      if (!ctx.param(p).empty()) text += std::string(" ") + (p + 1) + "=" + ctx.param(p);
    }
    co_return JsonReplies().text(text);
  };
}

// Shared by the in-memory test and the HTTP fixture. The routes overlap on purpose: /transaksi/:id
// is added before /transaksi/konsumen/:id, and the cases expect the fixed segment to win
// regardless of that order.
void add_table(Router& r) {
  ASSERT_TRUE(r.add("PUT", "/konsumen/:id", echo("Update")));
  ASSERT_TRUE(r.add("GET", "/konsumen_excel/:filename", echo("Excel")));
  ASSERT_TRUE(r.add("GET", "/konsumen/", echo("GetAll")));
  ASSERT_TRUE(r.add("GET", "/konsumen/:id", echo("GetById")));
  ASSERT_TRUE(r.add("GET", "/transaksi/", echo("TransaksiAll")));
  ASSERT_TRUE(r.add("GET", "/transaksi/:id", echo("TransaksiById")));
  ASSERT_TRUE(r.add("GET", "/transaksi/konsumen/:id", echo("TransaksiByKonsumen")));
  ASSERT_TRUE(r.add("GET", "/", echo("Root")));
}

// The path is given as it stands in a request, still escaped, while params holds the decoded
// values the match must bind.
struct MatchCase {
  std::string method, path;
  std::string pattern;  // of the route that matches; empty: no route
  Params params;
};

// Slashes at either end don't count, and a parameter takes exactly one segment. Splitting comes
// before decoding, so a%2Fb remains one segment with the value a/b. For /transaksi/konsumen the
// fixed branch needs one more segment, so the search falls back to :id with the value konsumen. A
// plus sign stays a plus.
const MatchCase match_cases[] = {
    {"GET", "/konsumen/", "/konsumen/", {}},
    {"GET", "/konsumen", "/konsumen/", {}},
    {"GET", "//konsumen//", "/konsumen/", {}},
    {"GET", "/konsumen/5", "/konsumen/:id", {{":id", "5"}}},
    {"GET", "/konsumen/5/", "/konsumen/:id", {{":id", "5"}}},
    {"PUT", "/konsumen/5", "/konsumen/:id", {{":id", "5"}}},
    {"POST", "/konsumen/5", "", {}},
    {"DELETE", "/konsumen/5", "", {}},
    {"get", "/konsumen/5", "", {}},             // methods are matched exactly
    {"GET", "/Konsumen/5", "", {}},             // so are fixed segments
    {"GET", "/konsumen/5/6", "", {}},
    {"GET", "/konsumen//5", "", {}},            // an empty inner segment matches nothing
    {"GET", "/transaksi/9", "/transaksi/:id", {{":id", "9"}}},
    {"GET", "/transaksi/konsumen/7", "/transaksi/konsumen/:id", {{":id", "7"}}},
    {"GET", "/transaksi/konsumen", "/transaksi/:id", {{":id", "konsumen"}}},  // fixed branch leads nowhere
    {"GET", "/transaksi/konsumen/", "/transaksi/:id", {{":id", "konsumen"}}},
    {"GET", "/konsumen_excel/a%2Fb", "/konsumen_excel/:filename", {{":filename", "a/b"}}},
    {"GET", "/konsumen_excel/r%C3%A9sum%C3%A9%20x", "/konsumen_excel/:filename",
     {{":filename", "r\xc3\xa9sum\xc3\xa9 x"}}},
    {"GET", "/konsumen_excel/a+b%00", "/konsumen_excel/:filename", {{":filename", std::string("a+b\0", 4)}}},
    {"GET", "/%6Bonsumen/1", "/konsumen/:id", {{":id", "1"}}},  // fixed segments compare decoded
    {"GET", "/", "/", {}},
    {"GET", "", "/", {}},
};

TEST(Router, MatchesFixedAndParameterSegments) {
  Router r;
  add_table(r);
  for (const auto& c : match_cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The router gets segments that are already split and decoded; find does not see the raw path.
    auto segments = split_request_path(c.path);
    ASSERT_TRUE(segments);
    auto m = r.find(c.method, *segments);
    if (c.pattern.empty()) {
      EXPECT_FALSE(m);
      continue;
    }
    // Stops here without a match, since the lines below read through it. The pattern then tells
    // which of the overlapping routes was chosen.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->route->method, c.method);
    EXPECT_EQ(m->route->pattern, c.pattern);
    EXPECT_EQ(m->params, c.params);
  }
}

TEST(Router, KeepsRoutesInRegistrationOrderWithUpperCaseMethods) {
  Router r;
  ASSERT_TRUE(r.add("put", "/konsumen/:id", echo("Update")));
  ASSERT_TRUE(r.add("Get", "/konsumen/", echo("GetAll")));
  auto routes = r.routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]->method, "PUT");
  EXPECT_EQ(routes[0]->pattern, "/konsumen/:id");
  EXPECT_EQ(routes[1]->method, "GET");
  EXPECT_TRUE(r.find("PUT", {"konsumen", "1"}));
  // Registration turns the method into upper case, but the lookup compares it as given, so "put"
  // finds nothing even though the route was added with that spelling.
  EXPECT_FALSE(r.find("put", {"konsumen", "1"}));
}

// Covers duplicates that are spelled differently: the slash at the end, blanks around the pattern
// and the parameter's name make no new route, so /konsumen/:key clashes with /konsumen/:id.
TEST(Router, RefusesBadRegistrationsWithTheReason) {
  struct Case {
    std::string method, pattern, reason;
  } cases[] = {
      {"FETCH", "/konsumen/", R"(route "FETCH" "/konsumen/": unknown HTTP method "FETCH")"},
      {"", "/konsumen/", R"(route "" "/konsumen/": unknown HTTP method "")"},
      {"GET", "/konsumen", R"(route "GET" "/konsumen": the same route as "GET" "/konsumen/")"},
      {"GET", " /konsumen/ ", R"(the same route as "GET" "/konsumen/")"},
      {"GET", "/konsumen/:key", R"(route "GET" "/konsumen/:key": the same route as "GET" "/konsumen/:id")"},
      {"GET", "/a//b", R"(route "GET" "/a//b": empty segment)"},
      {"GET", "/a/:x-y", R"(route "GET" "/a/:x-y": bad parameter name ":x-y")"},
      {"GET", "/a/:", R"(bad parameter name ":")"},
      {"GET", "/a/:id/b/:id", R"(route "GET" "/a/:id/b/:id": parameter ":id" appears twice)"},
  };
  // A new router for each case, so that a pattern accepted by mistake cannot affect the cases
  // after it.
  for (const auto& c : cases) {
    Router r;
    ASSERT_TRUE(r.add("GET", "/konsumen/", echo("GetAll")));
    ASSERT_TRUE(r.add("GET", "/konsumen/:id", echo("GetById")));
    auto added = r.add(c.method, c.pattern, echo("Root"));
    ASSERT_FALSE(added) << "registered " << c.method << " " << c.pattern;
    // Compares a part of the message, because some cases list just the end of it.
    EXPECT_THAT(added.error(), HasSubstr(c.reason));
    // A refused registration must leave the two earlier routes as they were and add nothing.
    EXPECT_EQ(r.routes().size(), 2u) << c.pattern;
  }
}

// A default Handler holds no function to call, so it is refused at registration rather than when a
// request arrives.
TEST(Router, RefusesARouteWithoutHandler) {
  Router r;
  EXPECT_FALSE(r.add("GET", "/x", Handler()));
}

TEST(Path, SplitsPatternsAndDecodesRequestPaths) {
  EXPECT_EQ(split_pattern("/konsumen/"), (std::vector<std::string>{"konsumen"}));
  // Blanks are trimmed around the whole pattern and around a segment; the parameter keeps its
  // colon.
  EXPECT_EQ(split_pattern(" / konsumen/:id/ "), (std::vector<std::string>{"konsumen", ":id"}));
  EXPECT_EQ(split_pattern("/"), std::vector<std::string>{});
  // Escapes are decoded once and after the split: %2f gives a slash inside a segment, and %25
  // gives a lone percent sign that is not read as the start of another escape.
  EXPECT_EQ(split_request_path("/a%2fb/%25"), (std::vector<std::string>{"a/b", "%"}));
  // An escape cut short or with a digit that is not hexadecimal makes the whole path fail instead
  // of being passed on as text.
  for (const char* bad : {"/a%", "/a%4", "/a%zz", "/%g0/b"}) EXPECT_FALSE(split_request_path(bad)) << bad;

  std::string path, query;
  split_target("/a/b?x=1&y", path, query);
  EXPECT_EQ(path, "/a/b");
  EXPECT_EQ(query, "x=1&y");
  // A target in absolute form loses its scheme, host and port, leaving the path and query. Without
  // a path, as in the next call, the path becomes a single slash.
  split_target("http://example.com:80/k/1?q", path, query);
  EXPECT_EQ(path, "/k/1");
  EXPECT_EQ(query, "q");
  split_target("http://example.com", path, query);
  EXPECT_EQ(path, "/");
  split_target("*", path, query);
  EXPECT_EQ(path, "*");
}

class RouterOverHttp : public ::testing::Test {
 protected:
  // The table goes in before the server starts, so the routes are there for the first request.
  void SetUp() override {
    add_table(served.app.router());
    served.start();
  }
  // Returns a marker instead of asserting, since ASSERT macros need a void function. The marker
  // equals none of the expected bodies, so the caller's comparison fails. A wrong status is
  // reported here.
  std::string get(std::string_view target, int expect_status = 200) {
    auto reply = web::test::request(served.port(), "GET", target);
    if (!reply) return "<no reply>";
    EXPECT_EQ(reply->status, expect_status) << target;
    return reply->body;
  }
  web::test::ServedApp served;
};

TEST_F(RouterOverHttp, BindsDecodedParametersAndIgnoresTheQuery) {
  EXPECT_EQ(get("/konsumen/42?x=1"), R"("GetById id=42")");
  // The query holds a slash and a number. GetAll shows that it is cut off before the path is
  // split; otherwise the request could look like one with an id.
  EXPECT_EQ(get("/konsumen?x=/5"), R"("GetAll")");
  EXPECT_EQ(get("/transaksi/konsumen"), R"("TransaksiById id=konsumen")");
  EXPECT_EQ(get("/transaksi/konsumen/7"), R"("TransaksiByKonsumen id=7")");
  // The escaped slashes do not split the path, so the handler receives the decoded text ../../etc
  // as one parameter value.
  EXPECT_EQ(get("/konsumen_excel/..%2F..%2Fetc"), R"("Excel filename=../../etc")");
  EXPECT_EQ(get("http://localhost/konsumen/3"), R"("GetById id=3")");
}

TEST_F(RouterOverHttp, AnswersNotFoundAndBadEscapesWithPlainErrors) {
  for (const char* target : {"/nothing", "/konsumen/1/2", "/konsumen//1", "*"}) {
    // The asterisk is a request target that HTTP defines for OPTIONS, so that case uses this
    // method.
    auto reply = web::test::request(served.port(), target[0] == '*' ? "OPTIONS" : "GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404) << target;
    EXPECT_EQ(reply->body, "Not Found\n");
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
  }
  // The path exists for GET and PUT, yet another method gets 404 rather than 405.
  auto method = web::test::request(served.port(), "DELETE", "/konsumen/1");
  ASSERT_TRUE(method);
  EXPECT_EQ(method->status, 404);

  // A bad escape is answered with 400, unlike an unknown path, although /konsumen/:id would fit
  // the number of segments.
  auto bad = web::test::request(served.port(), "GET", "/konsumen/%zz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Bad Request\n");
}

}  // namespace
