// GET /openapi.json over real HTTP: a document a real OpenAPI validator accepts, with every route of the table and
// of the operations, their path parameters, the writes' request bodies with their required fields, and replies;
// with credentials asked for, the bearer schemes, each route's scope and its 401 and 403, the open routes without.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "api/openapi.hpp"
#include "api/route.hpp"
#include "service/routes.hpp"
#include "support/service.hpp"

using namespace selatan;
using namespace selatan::tests;

namespace {

const std::string check_script = std::string(SELATAN_SOURCE_DIR) + "/tools/openapi_check/check.js";

// The validator's verdict on a document: its exit status and what it printed.
Outcome validate(const std::string& document, const std::filesystem::path& folder) {
  const auto file = folder / "openapi.json";
  std::ofstream(file) << document;
  return run({"/usr/bin/node", check_script, file.string()}, {{"HOME", folder.string()}});
}

std::string openapi_path(const std::string& pattern) { return std::regex_replace(pattern, std::regex(":(\\w+)"), "{$1}"); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

TEST(ApiDescription, AValidDocumentOfEveryRoute) {
  Service s;
  auto reply = s.request("GET", "/openapi.json");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");

  const Outcome verdict = validate(reply->body, s.folder());
  EXPECT_EQ(verdict.status, 0) << verdict.err << verdict.out;
  EXPECT_EQ(verdict.out, "valid: selatan 1.0.0, OpenAPI 3.0.3\n") << verdict.err;
  // The validator refuses what is not a document (no "info"), so its verdict above means something.
  EXPECT_NE(validate(R"({"openapi":"3.0.3","paths":{}})", s.folder()).status, 0);

  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(reply->body.c_str()).HasParseError());
  const auto& paths = doc["paths"];
  const auto routes = service::route_patterns();
  std::size_t operations = 0;
  for (const auto& route : routes) {
    const std::string path = openapi_path(std::string(route.pattern));
    ASSERT_TRUE(paths.HasMember(path.c_str())) << path;
    const std::string method = lower(route.method);
    ASSERT_TRUE(paths[path.c_str()].HasMember(method.c_str())) << method << " " << path;
    const auto& op = paths[path.c_str()][method.c_str()];
    EXPECT_TRUE(op["responses"].HasMember("200")) << method << " " << path;
    const bool has_param = path.find('{') != std::string::npos;
    // The listings (every GET but the lookups by key and the operations' routes) take the page's parameters.
    const bool paged = method == "get" && (path == "/konsumen/" || path == "/transaksi/" ||
                                           path == "/transaksi/konsumen/{id}" || path.starts_with("/transaksidetails/"));
    // The contract and instalment writes take an Idempotency-Key header, after their path's parameter.
    const bool keyed = (method == "post" || method == "put") && path.starts_with("/transaksi");
    EXPECT_EQ(op.HasMember("parameters"), has_param || paged || keyed) << method << " " << path;
    if (keyed) {
      const auto& last = op["parameters"].GetArray()[op["parameters"].GetArray().Size() - 1];
      EXPECT_STREQ(last["name"].GetString(), "Idempotency-Key") << path;
      EXPECT_STREQ(last["in"].GetString(), "header") << path;
      EXPECT_TRUE(op["responses"].HasMember("422")) << method << " " << path;
    }
    if (has_param) {
      EXPECT_STREQ(op["parameters"][0]["in"].GetString(), "path") << path;
    }
    if (paged) {
      const auto& parameters = op["parameters"].GetArray();
      // The consumers' and contracts' listings also take an order, a filter on each of the record's fields and
      // the Prefer header.
      const std::size_t selection = path == "/konsumen/" ? 14u : path == "/transaksi/" ? 12u : 0u;
      ASSERT_EQ(parameters.Size(), (has_param ? 3u : 2u) + selection) << path;
      if (selection) {
        EXPECT_STREQ(parameters[2]["name"].GetString(), "order") << path;
        EXPECT_STREQ(parameters[3]["name"].GetString(), "Id") << path;
        EXPECT_STREQ(parameters[selection + 1]["name"].GetString(), "Prefer") << path;
        EXPECT_STREQ(parameters[selection + 1]["in"].GetString(), "header") << path;
        // Its reply's headers: the next page's Link and the count's.
        const auto& headers = op["responses"]["200"]["headers"];
        EXPECT_TRUE(headers.HasMember("Link")) << path;
        EXPECT_TRUE(headers.HasMember("Content-Range")) << path;
        EXPECT_TRUE(headers.HasMember("Preference-Applied")) << path;
        // Each field's filter names the operators of its kind: like and ilike on texts only.
        for (const auto& p : parameters) {
          const std::string name = p["name"].GetString(), pattern = p["schema"].HasMember("pattern")
                                                                         ? p["schema"]["pattern"].GetString()
                                                                         : "";
          if (name == "Full_name" || name == "No_kontrak") {
            EXPECT_EQ(pattern, "^(eq|neq|gt|gte|lt|lte|like|ilike|in|is)\\.") << path;
          }
          if (name == "Salary" || name == "Otr" || name == "Created_date") {
            EXPECT_EQ(pattern, "^(eq|neq|gt|gte|lt|lte|in|is)\\.") << path;
          }
        }
      }
      const auto& limit = parameters[has_param ? 1 : 0];
      EXPECT_STREQ(limit["name"].GetString(), "limit");
      EXPECT_STREQ(limit["in"].GetString(), "query");
      EXPECT_EQ(limit["schema"]["maximum"].GetInt64(), 10000);
      EXPECT_STREQ(parameters[has_param ? 2 : 1]["name"].GetString(), "after");
      EXPECT_TRUE(op["responses"].HasMember("400")) << path;
    }
    EXPECT_EQ(op.HasMember("requestBody"), method == "post" || method == "put") << method << " " << path;
  }
  for (auto p = paths.MemberBegin(); p != paths.MemberEnd(); ++p) operations += p->value.MemberCount();
  EXPECT_EQ(operations, routes.size());  // nothing the tables do not have
  // Without credentials asked for, every request is served: no scheme, no operation's security, no 401.
  EXPECT_FALSE(doc.HasMember("components"));
  EXPECT_EQ(reply->body.find("security"), std::string::npos);
  EXPECT_EQ(reply->body.find("\"401\""), std::string::npos);

  // The consumer's create: the body's fields, the required ones named; the update's 404.
  const auto& create = paths["/konsumen/"]["post"]["requestBody"]["content"]["application/json"]["schema"];
  EXPECT_TRUE(create["properties"].HasMember("Email"));
  EXPECT_STREQ(create["properties"]["Salary"]["type"].GetString(), "integer");
  std::vector<std::string> required;
  for (const auto& name : create["required"].GetArray()) required.emplace_back(name.GetString());
  EXPECT_EQ(required, (std::vector<std::string>{"Email", "Nik", "Full_name", "Legal_name", "Place_birth", "Salary",
                                                "Foto_ktp", "Foto_selfie", "Date_birth"}));
  EXPECT_TRUE(paths["/konsumen/{id}"]["put"]["responses"].HasMember("404"));
  // A listing's rows: a consumer's fields as its JSON has them, times as date-time texts.
  const auto& rows = paths["/konsumen/{id}"]["get"]["responses"]["200"]["content"]["application/json"]["schema"];
  EXPECT_STREQ(rows["type"].GetString(), "array");
  EXPECT_STREQ(rows["items"]["properties"]["Created_date"]["format"].GetString(), "date-time");
  const auto& listing = paths["/transaksidetails/"]["get"]["responses"]["200"]["content"]["application/json"]["schema"];
  EXPECT_STREQ(listing["properties"]["Transaksis"]["items"]["properties"]["Data_konsumen"]["type"].GetString(),
               "object");
}

TEST(ApiDescription, DeclaresTheBearerSchemesInForceAndTheScopeOfEveryRoute) {
  // The service with API_TOKEN over HTTP (the document itself needs the token); the description with JWTs too, and
  // with JWTs alone, as the service builds it.
  constexpr const char* token = "descr1bed-T0ken";
  Service s({.env = {{"API_TOKEN", token}}});
  auto reply = s.request("GET", "/openapi.json", {{"Authorization", std::string("Bearer ") + token}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  const auto described = [](api::AccessSchemes access) {
    api::ApiDescription description("selatan", "1.0.0", access);
    description.add(service::route_tables);
    return description.json();
  };
  struct Case {
    std::string what, document;
    bool credentials, signed_tokens;
  } cases[] = {
      {"API_TOKEN", reply->body, true, false},
      {"credentials and JWTs", described({.credentials = true, .signed_tokens = true}), true, true},
      {"JWTs alone", described({.signed_tokens = true}), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome verdict = validate(c.document, s.folder());
    EXPECT_EQ(verdict.status, 0) << verdict.err << verdict.out;
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(c.document.c_str()).HasParseError());
    ASSERT_TRUE(doc.HasMember("components"));
    const auto& schemes = doc["components"]["securitySchemes"];
    EXPECT_EQ(schemes.MemberCount(), (c.credentials ? 1u : 0u) + (c.signed_tokens ? 1u : 0u));
    if (c.credentials) {
      EXPECT_STREQ(schemes["credential"]["type"].GetString(), "http");
      EXPECT_STREQ(schemes["credential"]["scheme"].GetString(), "bearer");
      EXPECT_FALSE(schemes["credential"].HasMember("bearerFormat"));
    }
    if (c.signed_tokens) {
      EXPECT_STREQ(schemes["jwt"]["type"].GetString(), "http");
      EXPECT_STREQ(schemes["jwt"]["scheme"].GetString(), "bearer");
      EXPECT_STREQ(schemes["jwt"]["bearerFormat"].GetString(), "JWT");
    }
    std::size_t open = 0;
    for (const auto& route : service::route_patterns()) {
      const std::string path = openapi_path(std::string(route.pattern)), method = lower(route.method);
      const std::string what = method + " " + path;
      const auto& op = doc["paths"][path.c_str()][method.c_str()];
      ASSERT_TRUE(op.HasMember("security")) << what;
      const auto& security = op["security"].GetArray();
      if (route.open) {
        ++open;
        EXPECT_EQ(security.Size(), 0u) << what;
        EXPECT_FALSE(op["responses"].HasMember("401")) << what;
        EXPECT_FALSE(op["responses"].HasMember("403")) << what;
        continue;
      }
      // Each scheme in force, alone, with the scope of the route's method.
      const bool reads = method == "get" || method == "head";
      std::vector<std::pair<std::string, std::string>> wanted, got;
      if (c.credentials) wanted.emplace_back("credential", reads ? "read" : "write");
      if (c.signed_tokens) wanted.emplace_back("jwt", reads ? "selatan:read" : "selatan:write");
      for (const auto& requirement : security) {
        ASSERT_EQ(requirement.MemberCount(), 1u) << what;
        const auto& scheme = *requirement.MemberBegin();
        ASSERT_EQ(scheme.value.Size(), 1u) << what;
        got.emplace_back(scheme.name.GetString(), scheme.value[0].GetString());
      }
      EXPECT_EQ(got, wanted) << what;
      const struct {
        const char* status;
        const char* body;
        const char* challenge;
      } refusals[] = {{"401", "Unauthorized", "Bearer"}, {"403", "Forbidden", "Bearer error=\"insufficient_scope\""}};
      for (const auto& r : refusals) {
        ASSERT_TRUE(op["responses"].HasMember(r.status)) << what << " " << r.status;
        const auto& refusal = op["responses"][r.status];
        EXPECT_TRUE(refusal["headers"].HasMember("WWW-Authenticate")) << what;
        EXPECT_NE(std::string(refusal["headers"]["WWW-Authenticate"]["description"].GetString()).find(r.challenge),
                  std::string::npos)
            << what;
        EXPECT_STREQ(refusal["content"]["application/json"]["schema"]["enum"][0].GetString(), r.body) << what;
      }
    }
    EXPECT_EQ(open, 3u);  // /healthz, /readyz, /metrics
  }
}
