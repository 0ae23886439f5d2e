// GET /docs, the API page: a real headless Chromium renders it from the service's own files and description and
// shows every route; with a credential asked for, the page takes the token and the description needs it, while the
// page's files need none; DOCS_DIR names another folder of files, and one that lacks a file stops the start.
#include <gtest/gtest.h>
#include <unistd.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "operations/api_page.hpp"
#include "service/routes.hpp"
#include "support/service.hpp"

using namespace selatan;
using namespace selatan::tests;

namespace {

const std::filesystem::path built_page = std::filesystem::path(SELATAN_BINARY_DIR) / "docs";

// The page's DOM once the browser has run its scripts (their timers within a short budget of virtual time).
std::string rendered(const Service& s, const std::string& address) {
  const Outcome o = run({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--user-data-dir=" + (s.folder() / "chromium").string(), "--virtual-time-budget=5000",
                         "--dump-dom", "http://127.0.0.1:" + std::to_string(s.port()) + address},
                        {{"HOME", s.folder().string()}, {"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(30));
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string openapi_path(const std::string& pattern) {
  return std::regex_replace(pattern, std::regex(":(\\w+)"), "{$1}");
}

}  // namespace

TEST(ApiPage, ABrowserShowsEveryRouteOnceThePageHasTheToken) {
  constexpr const char* token = "p4ge-T0ken";
  Service s({.env = {{"API_TOKEN", token}}});
  const auto document = s.request("GET", "/openapi.json", {{"Authorization", std::string("Bearer ") + token}});
  ASSERT_TRUE(document);
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(document->body.c_str()).HasParseError());

  const std::string dom = rendered(s, std::string("/docs#token=") + token);
  for (const auto& route : service::route_patterns()) {
    const std::string path = openapi_path(std::string(route.pattern));
    std::string method(route.method);
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string id = doc["paths"][path.c_str()][method.c_str()]["operationId"].GetString();
    EXPECT_NE(dom.find("id=\"operations-default-" + id + "\""), std::string::npos) << route.method << " " << path;
    EXPECT_NE(dom.find("data-path=\"" + path + "\""), std::string::npos) << path;
  }
  // Without the token the description is refused, and the page shows no operation.
  const std::string refused = rendered(s, "/docs");
  EXPECT_NE(refused.find("id=\"api\""), std::string::npos);  // the page itself came
  EXPECT_EQ(refused.find("operations-default-"), std::string::npos);
}

TEST(ApiPage, ItsFilesNeedNoCredentialAndComeAsTheBuildMadeThem) {
  Service s({.env = {{"API_TOKEN", "f1les-T0ken"}}});
  const auto page = s.request("GET", "/docs");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, file_text(built_page / "index.html"));
  for (const auto& f : operations::page_files) {
    SCOPED_TRACE(f.name);
    const auto reply = s.request("GET", "/docs/" + std::string(f.name));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), f.type);
    EXPECT_EQ(reply->body, file_text(built_page / f.name));
  }
  EXPECT_GT(file_text(built_page / "swagger-ui-bundle.js").size(), 100000u);
  // Nothing else under /docs is open, and the description needs the token.
  for (const char* target : {"/docs/other.js", "/openapi.json"}) {
    const auto reply = s.request("GET", target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401) << target;
  }
}

TEST(ApiPage, DocsDirNamesTheFolderAndOneThatLacksAFileStopsTheStart) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("selatan-page-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::copy(built_page, folder);
  std::ofstream(folder / "index.html") << "<!doctype html><title>another page</title>";
  {
    Service other({.env = {{"DOCS_DIR", folder.string()}}});
    const auto page = other.request("GET", "/docs");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<!doctype html><title>another page</title>");
    const auto unknown = other.request("GET", "/docs/other.js");  // no credential asked for: not found
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    std::filesystem::remove(folder / "swagger-ui.css");
    auto env = other.db.service_env();
    env["DOCS_DIR"] = folder.string();
    const auto ended = run({service_binary()}, env);
    EXPECT_EQ(ended.status, 2);
    EXPECT_EQ(ended.err, "selatan: the API page cannot be served: its file " + (folder / "swagger-ui.css").string() +
                             " cannot be read\n");
    EXPECT_EQ(ended.out.find("http server Running"), std::string::npos);
  }
  std::filesystem::remove_all(folder);
}
