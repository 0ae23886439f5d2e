// The API description against Redocly CLI's recommended rules (tools/openapi_lint) in each of its forms, and against
// the service's own replies: every reply that real requests get, over real HTTP, has its status and media type in
// its operation's description, and its text is one the description gives.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>

#include "api/openapi.hpp"
#include "platform/web/http_client.hpp"
#include "service/routes.hpp"
#include "support/service.hpp"
#include "support/write_bodies.hpp"

using namespace selatan;
using namespace selatan::tests;

namespace {

const std::string lint_folder = std::string(SELATAN_SOURCE_DIR) + "/tools/openapi_lint";

struct Totals {
  int status = -1;
  int errors = -1, warnings = -1;
  std::string out;
};

// Redocly's verdict on a document: the exit status and the problems it counted.
Totals lint(const std::string& document, const std::filesystem::path& folder) {
  const auto file = folder / "lint.json";
  std::ofstream(file) << document;
  const Outcome o = run({lint_folder + "/node_modules/.bin/redocly", "lint", "--config", lint_folder + "/redocly.yaml",
                         "--format=json", file.string()},
                        {{"HOME", folder.string()}, {"PATH", "/usr/bin:/bin"}, {"REDOCLY_TELEMETRY", "off"},
                         {"REDOCLY_SUPPRESS_UPDATE_NOTICE", "true"}});
  Totals t{o.status, -1, -1, o.out + o.err};
  rapidjson::Document report;
  if (!report.Parse(o.out.c_str()).HasParseError() && report.IsObject() && report.HasMember("totals")) {
    t.errors = report["totals"]["errors"].GetInt();
    t.warnings = report["totals"]["warnings"].GetInt();
  }
  return t;
}

std::string described(api::AccessSchemes access) {
  api::ApiDescription description("selatan", "1.0.0", access);
  description.add(service::route_tables);
  return description.json();
}

std::string openapi_path(const std::string& pattern) {
  return std::regex_replace(pattern, std::regex(":(\\w+)"), "{$1}");
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

TEST(ApiDescription, PassesTheRecommendedRulesOfTheLinterInEveryForm) {
  constexpr const char* token = "l1nted-T0ken";
  Service open;
  Service guarded({.env = {{"API_TOKEN", token}}});
  const auto open_doc = open.request("GET", "/openapi.json");
  const auto guarded_doc = guarded.request("GET", "/openapi.json", {{"Authorization", std::string("Bearer ") + token}});
  ASSERT_TRUE(open_doc && guarded_doc);
  ASSERT_EQ(open_doc->status, 200);
  ASSERT_EQ(guarded_doc->status, 200);
  const struct {
    std::string what, document;
  } cases[] = {
      {"without credentials", open_doc->body},
      {"API_TOKEN", guarded_doc->body},
      {"JWTs alone", described({.signed_tokens = true})},
      {"credentials and JWTs", described({.credentials = true, .signed_tokens = true})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Totals t = lint(c.document, open.folder());
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_EQ(t.errors, 0) << t.out;
    EXPECT_EQ(t.warnings, 0) << t.out;
  }
  // The linter counts what the rules find: without operation ids, a warning for each operation; without the
  // document's security, an error for each.
  const std::string without_ids = std::regex_replace(open_doc->body, std::regex("\"operationId\":\"[^\"]*\","), "");
  ASSERT_NE(without_ids, open_doc->body);
  const Totals t = lint(without_ids, open.folder());
  EXPECT_EQ(t.errors, 0) << t.out;
  EXPECT_EQ(t.warnings, static_cast<int>(service::route_patterns().size())) << t.out;
  const std::string unsecured = std::regex_replace(open_doc->body, std::regex(",\"security\":\\[\\]"), "");
  ASSERT_NE(unsecured, open_doc->body);
  const Totals u = lint(unsecured, open.folder());
  EXPECT_NE(u.status, 0);
  EXPECT_EQ(u.errors, static_cast<int>(service::route_patterns().size())) << u.out;

  // Each operation's id is its own, and each has a summary.
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(guarded_doc->body.c_str()).HasParseError());
  std::set<std::string> ids;
  for (auto p = doc["paths"].MemberBegin(); p != doc["paths"].MemberEnd(); ++p)
    for (auto m = p->value.MemberBegin(); m != p->value.MemberEnd(); ++m) {
      EXPECT_TRUE(ids.insert(m->value["operationId"].GetString()).second) << m->value["operationId"].GetString();
      EXPECT_GT(std::string(m->value["summary"].GetString()).size(), 5u);
    }
  EXPECT_EQ(ids.size(), service::route_patterns().size());
  EXPECT_STREQ(doc["info"]["license"]["name"].GetString(), "Apache-2.0");
  EXPECT_STREQ(doc["servers"][0]["url"].GetString(), "/");
  // The id parameters are integers; a record's key and time stamps are read-only, its integers 32-bit as their
  // columns are.
  const auto& put = doc["paths"]["/transaksi/{id}"]["put"];
  EXPECT_STREQ(put["parameters"][0]["schema"]["type"].GetString(), "integer");
  const auto& body = put["requestBody"]["content"]["application/json"]["schema"]["properties"];
  for (const char* name : {"Id", "Created_date", "Updated_date"}) EXPECT_TRUE(body[name]["readOnly"].GetBool()) << name;
  EXPECT_FALSE(body["Otr"].HasMember("readOnly"));
  EXPECT_STREQ(body["Otr"]["format"].GetString(), "int32");
  EXPECT_EQ(body["Otr"]["maximum"].GetInt64(), 2147483647);
  EXPECT_EQ(body["Otr"]["minimum"].GetInt64(), -2147483648LL);
  EXPECT_EQ(body["Id"]["minimum"].GetInt64(), 1);
}

TEST(ApiDescription, EveryReplyOfTheServiceIsOneItDescribes) {
  constexpr const char* token = "descr1bed-T0ken";
  const std::pair<std::string, std::string> bearer{"Authorization", std::string("Bearer ") + token};
  // The consumer writes go to a broker that refuses connections (the shared broker's queues are the queue tests'
  // alone: tests/konsumen/writes_test.cpp holds the replies of the writes it takes).
  Service s({.env = {{"API_TOKEN", token}, {"AMQP_URL", "amqp://guest:guest@127.0.0.1:1/"}}});
  const auto document = s.request("GET", "/openapi.json", {bearer});
  ASSERT_TRUE(document);
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(document->body.c_str()).HasParseError());

  const auto raw = [&](const std::string& request) {
    web::test::Connection c(s.port());
    EXPECT_TRUE(c.send(request));
    return c.read_reply();
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers authorized{bearer};
  const auto keyed = [&](const std::string& key) { return Headers{bearer, {"Idempotency-Key", key}}; };
  struct Case {
    std::string method, pattern;  // the route
    std::function<std::optional<web::test::HttpReply>()> send;
    int status;
    bool text_described;  // the body is a text that the description names
  };
  const auto req = [&](std::string method, std::string target, Headers headers,
                       std::optional<std::string> body = std::nullopt) {
    return [&s, method, target, headers, body] {
      return s.request(method, target, headers, body ? std::optional<std::string_view>(*body) : std::nullopt);
    };
  };
  const Case cases[] = {
      {"GET", "/konsumen/", req("GET", "/konsumen/", {}), 401, true},
      {"POST", "/transaksi/", req("POST", "/transaksi/", authorized, contract_body()), 200, true},
      {"POST", "/transaksidetails/", req("POST", "/transaksidetails/", authorized, instalment_body()), 200, true},
      {"POST", "/konsumen/", req("POST", "/konsumen/", authorized, konsumen_body), 500, true},
      {"PUT", "/konsumen/:id", req("PUT", "/konsumen/7", authorized, konsumen_body), 500, true},
      {"PUT", "/transaksi/:id", req("PUT", "/transaksi/1", authorized, contract_body()), 200, true},
      {"PUT", "/transaksidetails/:id", req("PUT", "/transaksidetails/1", authorized, instalment_body()), 200, true},
      {"PUT", "/transaksi/:id", req("PUT", "/transaksi/999", authorized, contract_body()), 404, true},
      {"POST", "/transaksi/", req("POST", "/transaksi/", authorized, "{"), 200, false},  // a rule's text
      {"GET", "/transaksi/", req("GET", "/transaksi/?limit=0", authorized), 400, true},
      {"GET", "/konsumen/", req("GET", "/konsumen/?after=1&after=2", authorized), 400, true},
      {"GET", "/transaksi/konsumen/:id", req("GET", "/transaksi/konsumen/3?after=x", authorized), 400, true},
      {"POST", "/transaksi/", req("POST", "/transaksi/", keyed("a b"), contract_body()), 400, true},
      {"POST", "/transaksi/", req("POST", "/transaksi/", keyed("k-1"), contract_body()), 200, true},
      {"POST", "/transaksi/", req("POST", "/transaksi/", keyed("k-1"), contract_body("", "5")), 422, true},
      {"GET", "/konsumen_excel/:filename", req("GET", "/konsumen_excel/%01", authorized), 400, true},
      {"GET", "/konsumen/:id", req("GET", "/konsumen/1", authorized), 200, false},
      {"GET", "/healthz", req("GET", "/healthz", {}), 200, false},
      {"GET", "/readyz", req("GET", "/readyz", {}), 200, false},
      {"GET", "/healthz", [&] { return raw("GET /healthz HTTP/1.1\r\n\r\n"); }, 400, true},  // no Host
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.pattern + " " + std::to_string(c.status);
    SCOPED_TRACE(what);
    const auto reply = c.send();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, c.status) << reply->body;
    const auto& op = doc["paths"][openapi_path(c.pattern).c_str()][lower(c.method).c_str()];
    const std::string status = std::to_string(reply->status);
    ASSERT_TRUE(op["responses"].HasMember(status.c_str()));
    const auto& response = op["responses"][status.c_str()];
    std::string media = reply->header("Content-Type");
    media = media.substr(0, media.find(';'));
    ASSERT_TRUE(response["content"].HasMember(media.c_str())) << media;
    if (!c.text_described) continue;
    // The text the reply carries: a JSON string's value, or a plain reply as it stands.
    std::string text = reply->body;
    if (media == "application/json") {
      rapidjson::Document value;
      ASSERT_FALSE(value.Parse(reply->body.c_str()).HasParseError());
      ASSERT_TRUE(value.IsString()) << reply->body;
      text = value.GetString();
    }
    const auto& schema = response["content"][media.c_str()]["schema"];
    std::vector<const rapidjson::Value*> schemas;
    if (schema.HasMember("anyOf"))
      for (const auto& one : schema["anyOf"].GetArray()) schemas.push_back(&one);
    else
      schemas.push_back(&schema);
    bool named = false;
    for (const auto* one : schemas)
      if (one->HasMember("enum"))
        for (const auto& v : (*one)["enum"].GetArray()) named = named || text == v.GetString();
    // A write's message, with its id shown as <id>, is what the description of its 200 quotes.
    const std::string with_id = std::regex_replace(text, std::regex("[0-9]+$"), "<id>");
    const std::string description = response["description"].GetString();
    named = named || description.find("\"" + text + "\"") != std::string::npos ||
            description.find("\"" + with_id + "\"") != std::string::npos;
    EXPECT_TRUE(named) << "\"" << text << "\" is not in " << what;
  }
}
