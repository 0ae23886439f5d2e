// The router: registration checks, matching of fixed and parameter segments, path splitting and decoding, and
// the same cases over HTTP.
#include "platform/web/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/web/http_client.hpp"
#include "platform/web/path.hpp"
#include "platform/web/test_server.hpp"

using namespace selatan;
using namespace selatan::web;
using ::testing::HasSubstr;

namespace {

// Replies with its action's name and the parameters the route bound, as "name id=... filename=...".
struct EchoController : Controller {
  void reply(std::string_view name) {
    std::string text(name);
    for (const char* p : {":id", ":filename"}) {
      if (!Param(p).empty()) text += std::string(" ") + (p + 1) + "=" + Param(p);
    }
    Data["json"] = Json(text);
    ServeJSON();
  }
  void GetAll() { reply("GetAll"); }
  void GetById() { reply("GetById"); }
  void Update() { reply("Update"); }
  void Excel() { reply("Excel"); }
  void TransaksiAll() { reply("TransaksiAll"); }
  void TransaksiById() { reply("TransaksiById"); }
  void TransaksiByKonsumen() { reply("TransaksiByKonsumen"); }
  void Root() { reply("Root"); }
};

void add_table(Router& r) {
  r.add("PUT", "/konsumen/:id", &EchoController::Update, "Update");
  r.add("GET", "/konsumen_excel/:filename", &EchoController::Excel, "Excel");
  r.add("GET", "/konsumen/", &EchoController::GetAll, "GetAll");
  r.add("GET", "/konsumen/:id", &EchoController::GetById, "GetById");
  r.add("GET", "/transaksi/", &EchoController::TransaksiAll, "TransaksiAll");
  r.add("GET", "/transaksi/:id", &EchoController::TransaksiById, "TransaksiById");
  r.add("GET", "/transaksi/konsumen/:id", &EchoController::TransaksiByKonsumen, "TransaksiByKonsumen");
  r.add("GET", "/", &EchoController::Root, "Root");
}

struct MatchCase {
  std::string method, path;
  std::string action;  // empty: no route
  Params params;
};

const MatchCase match_cases[] = {
    {"GET", "/konsumen/", "GetAll", {}},
    {"GET", "/konsumen", "GetAll", {}},
    {"GET", "//konsumen//", "GetAll", {}},
    {"GET", "/konsumen/5", "GetById", {{":id", "5"}}},
    {"GET", "/konsumen/5/", "GetById", {{":id", "5"}}},
    {"PUT", "/konsumen/5", "Update", {{":id", "5"}}},
    {"POST", "/konsumen/5", "", {}},
    {"DELETE", "/konsumen/5", "", {}},
    {"get", "/konsumen/5", "", {}},             // methods are matched exactly
    {"GET", "/Konsumen/5", "", {}},             // so are fixed segments
    {"GET", "/konsumen/5/6", "", {}},
    {"GET", "/konsumen//5", "", {}},            // an empty inner segment matches nothing
    {"GET", "/transaksi/9", "TransaksiById", {{":id", "9"}}},
    {"GET", "/transaksi/konsumen/7", "TransaksiByKonsumen", {{":id", "7"}}},
    {"GET", "/transaksi/konsumen", "TransaksiById", {{":id", "konsumen"}}},  // fixed branch leads nowhere
    {"GET", "/transaksi/konsumen/", "TransaksiById", {{":id", "konsumen"}}},
    {"GET", "/konsumen_excel/a%2Fb", "Excel", {{":filename", "a/b"}}},
    {"GET", "/konsumen_excel/r%C3%A9sum%C3%A9%20x", "Excel", {{":filename", "r\xc3\xa9sum\xc3\xa9 x"}}},
    {"GET", "/konsumen_excel/a+b%00", "Excel", {{":filename", std::string("a+b\0", 4)}}},
    {"GET", "/%6Bonsumen/1", "GetById", {{":id", "1"}}},  // fixed segments compare decoded
    {"GET", "/", "Root", {}},
    {"GET", "", "Root", {}},
};

TEST(Router, MatchesFixedAndParameterSegments) {
  Router r;
  add_table(r);
  for (const auto& c : match_cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto segments = split_request_path(c.path);
    ASSERT_TRUE(segments);
    auto m = r.find(c.method, *segments);
    if (c.action.empty()) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->route->action_name, c.action);
    EXPECT_EQ(m->params, c.params);
  }
}

TEST(Router, KeepsRoutesInRegistrationOrderWithUpperCaseMethods) {
  Router r;
  r.add("put", "/konsumen/:id", &EchoController::Update, "Update");
  r.add("Get", "/konsumen/", &EchoController::GetAll, "GetAll");
  auto routes = r.routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]->method, "PUT");
  EXPECT_EQ(routes[0]->pattern, "/konsumen/:id");
  EXPECT_EQ(routes[1]->method, "GET");
  EXPECT_TRUE(r.find("PUT", {"konsumen", "1"}));
  EXPECT_FALSE(r.find("put", {"konsumen", "1"}));
}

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
  for (const auto& c : cases) {
    Router r;
    r.add("GET", "/konsumen/", &EchoController::GetAll);
    r.add("GET", "/konsumen/:id", &EchoController::GetById);
    try {
      r.add(c.method, c.pattern, &EchoController::Root);
      ADD_FAILURE() << "registered " << c.method << " " << c.pattern;
    } catch (const RouteError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    EXPECT_EQ(r.routes().size(), 2u) << c.pattern;
  }
}

TEST(Router, RefusesAFactoryThatMakesNoController) {
  Router r;
  EXPECT_THROW(r.add("GET", "/x", [] { return std::unique_ptr<EchoController>(); }, &EchoController::Root),
               RouteError);
}

TEST(Path, SplitsPatternsAndDecodesRequestPaths) {
  EXPECT_EQ(split_pattern("/konsumen/"), (std::vector<std::string>{"konsumen"}));
  EXPECT_EQ(split_pattern(" / konsumen/:id/ "), (std::vector<std::string>{"konsumen", ":id"}));
  EXPECT_EQ(split_pattern("/"), std::vector<std::string>{});
  EXPECT_EQ(split_request_path("/a%2fb/%25"), (std::vector<std::string>{"a/b", "%"}));
  for (const char* bad : {"/a%", "/a%4", "/a%zz", "/%g0/b"}) EXPECT_FALSE(split_request_path(bad)) << bad;

  std::string path, query;
  split_target("/a/b?x=1&y", path, query);
  EXPECT_EQ(path, "/a/b");
  EXPECT_EQ(query, "x=1&y");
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
  void SetUp() override {
    add_table(served.app.router());
    served.start();
  }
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
  EXPECT_EQ(get("/konsumen?x=/5"), R"("GetAll")");
  EXPECT_EQ(get("/transaksi/konsumen"), R"("TransaksiById id=konsumen")");
  EXPECT_EQ(get("/transaksi/konsumen/7"), R"("TransaksiByKonsumen id=7")");
  EXPECT_EQ(get("/konsumen_excel/..%2F..%2Fetc"), R"("Excel filename=../../etc")");
  EXPECT_EQ(get("http://localhost/konsumen/3"), R"("GetById id=3")");
}

TEST_F(RouterOverHttp, AnswersNotFoundAndBadEscapesWithPlainErrors) {
  for (const char* target : {"/nothing", "/konsumen/1/2", "/konsumen//1", "*"}) {
    auto reply = web::test::request(served.port(), target[0] == '*' ? "OPTIONS" : "GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404) << target;
    EXPECT_EQ(reply->body, "Not Found\n");
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
  }
  auto method = web::test::request(served.port(), "DELETE", "/konsumen/1");
  ASSERT_TRUE(method);
  EXPECT_EQ(method->status, 404);

  auto bad = web::test::request(served.port(), "GET", "/konsumen/%zz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Bad Request\n");
}

}  // namespace
