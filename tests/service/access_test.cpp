// Over real HTTP against the service: the access token (every route but the probes, the metrics and the CORS
// preflight needs it; without it a 401 and no handler runs), the named credentials of API_TOKENS_FILE and their
// scopes (a known token without the method's scope gets a 403), the file read again when it changes, the access
// log, and the start-up warning of an API served beyond loopback without a token.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "support/service.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

constexpr const char* token = "s3cret-T0ken";

const char* const consumer =
    R"({"Salary":5000000,"Nik":"3174","Full_name":"Budi","Legal_name":"Budi","Email":"budi@example.test",)"
    R"("Place_birth":"Jakarta","Date_birth":"1990-05-17","Foto_ktp":"k.jpg","Foto_selfie":"s.jpg"})";

// A credentials file in a folder of its own, removed with it.
class TokensFile {
 public:
  explicit TokensFile(const std::string& text) {
    char name[] = "/tmp/selatan-tokens-XXXXXX";
    folder_ = mkdtemp(name);
    write(text);
  }
  ~TokensFile() { std::filesystem::remove_all(folder_); }
  std::string path() const { return (folder_ / "tokens").string(); }
  // Replaces the file at once: the new text under another name, then renamed over it.
  void write(const std::string& text) const {
    const auto next = folder_ / "tokens.next";
    std::ofstream(next) << text;
    std::filesystem::rename(next, path());
  }
  // Adds to the file in place.
  void append(const std::string& text) const { std::ofstream(path(), std::ios::app) << text; }

 private:
  std::filesystem::path folder_;
};

std::string sha256_of(const std::string& token) {
  const auto ran = run({"/bin/sh", "-c", "printf %s \"$T\" | sha256sum"}, {{"T", token}, {"PATH", "/usr/bin:/bin"}});
  return ran.out.substr(0, 64);
}

std::string line_of(const std::string& name, const std::string& scopes, const std::string& token) {
  return name + " " + scopes + " " + sha256_of(token) + "\n";
}

std::pair<std::string, std::string> bearer_of(const std::string& token) { return {"Authorization", "Bearer " + token}; }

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

// One line per request: time, method, path, status, bytes, duration, client, actor, request id; never the query's
// or the body's content, nor a header's but the request id the client chose.
TEST(AccessLog, OneLinePerRequestWithoutContent) {
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* actor;
  } cases[] = {
      {"nobody asked who they are", {{"ACCESS_LOG", "on"}}, {{"Authorization", "Bearer h-value"}}, "anonymous"},
      {"a credential", {{"ACCESS_LOG", "on"}, {"API_TOKEN", "h-value"}}, {{"Authorization", "Bearer h-value"}},
       "token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service s({.env = c.env});
    auto headers = c.headers;
    headers.emplace_back("X-Request-Id", "order-17:retry.2_b");
    auto listed = s.request("GET", "/konsumen/?secret=q-value", headers);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->header("X-Request-Id"), "order-17:retry.2_b");
    auto missing = s.request("GET", "/nowhere", c.headers);
    ASSERT_TRUE(missing);
    s.process().signal(SIGTERM);
    const std::string err = s.process().finish().err;
    const std::regex line(
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (\S+) (\d{3}) (\d+) (\d+\.\d{3})ms (\S+) (\S+) (\S+)\n)");
    std::vector<std::string> seen;
    for (std::sregex_iterator m(err.begin(), err.end(), line), end; m != end; ++m)
      seen.push_back((*m)[2].str() + " " + (*m)[3].str() + " " + (*m)[4].str() + " " + (*m)[7].str() + " " +
                     (*m)[8].str() + " " + (*m)[9].str());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "GET /konsumen/ 200 127.0.0.1 " + std::string(c.actor) + " order-17:retry.2_b",
                        "GET /nowhere 404 127.0.0.1 " + std::string(c.actor) + " " + missing->header("X-Request-Id")}))
        << err;
    for (const char* secret : {"q-value", "h-value"}) EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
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

// Each credential may call the methods of its scopes: read GET and HEAD (the export too), write POST and PUT; a
// known token without the scope gets 403 and an unknown one 401, and neither reads or writes anything. API_TOKEN
// beside the file is the credential "token" with both scopes.
TEST(NamedCredentials, ScopesDecideTheMethods) {
  TokensFile file("# the service's callers\n" + line_of("reporting", "read", "r-token") +
                  line_of("loader", "write", "w-token") + "\n" + line_of("ops", "read,write", "rw-token"));
  Service s({.env = {{"API_TOKENS_FILE", file.path()}, {"API_TOKEN", token},
                     {"AMQP_URL", "amqp://guest:guest@127.0.0.1:1/"}}});
  const std::string id = add_konsumen(s.db, "full_name, nik, date_birth", "'Ani', '3175', '1990-05-17'");
  const std::string one = "/konsumen/" + id;
  struct Case {
    const char* method;
    std::string target;
    const char* token;  // none when null
    int status;
  };
  // The refusals first: after them the table holds what it held.
  const std::vector<Case> refused = {
      {"GET", "/konsumen/", nullptr, 401},
      {"GET", "/konsumen/", "nobody", 401},
      {"GET", "/konsumen/", "w-token", 403},
      {"HEAD", "/konsumen/", "w-token", 403},
      {"GET", one, "w-token", 403},
      {"GET", "/konsumen_excel/none.xlsx", "w-token", 403},
      {"POST", "/konsumen/", "r-token", 403},
      {"PUT", one, "r-token", 403},
      {"POST", "/konsumen/", "nobody", 401},
      {"PUT", one, nullptr, 401},
      {"DELETE", one, "r-token", 403},
  };
  const std::vector<Case> let_through = {
      {"GET", "/konsumen/", "r-token", 200},
      {"HEAD", "/konsumen/", "r-token", 200},
      {"GET", one, "r-token", 200},
      {"GET", "/konsumen_excel/none.xlsx", "r-token", 200},
      {"GET", "/konsumen/", "rw-token", 200},
      {"GET", "/konsumen/", token, 200},
      // No broker listens: a consumer write whose handler runs fails with 500.
      {"PUT", one, "w-token", 500},
      {"PUT", one, "rw-token", 500},
      {"PUT", one, token, 500},
      {"POST", "/konsumen/", "w-token", 500},
      {"DELETE", one, "w-token", 404},
      {"GET", "/healthz", nullptr, 200},
      {"GET", "/metrics", nullptr, 200},
  };
  auto ask = [&](const Case& c) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.token) headers.push_back(bearer_of(c.token));
    std::optional<std::string_view> body;
    if (std::string_view(c.method) == "POST" || std::string_view(c.method) == "PUT") {
      headers.emplace_back("Content-Type", "application/json");
      body = consumer;
    }
    return s.request(c.method, c.target, headers, body);
  };
  for (const auto& c : refused) {
    const std::string what = std::string(c.method) + " " + c.target + " " + (c.token ? c.token : "-");
    auto reply = ask(c);
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->status, c.status) << what;
    EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8") << what;
    EXPECT_EQ(reply->header("WWW-Authenticate"),
              c.status == 401 ? "Bearer" : "Bearer error=\"insufficient_scope\"") << what;
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(reply->body, c.status == 401 ? "\"Unauthorized\"" : "\"Forbidden\"") << what;
    }
  }
  EXPECT_EQ(s.db.sql("SELECT count(*) || ' ' || min(full_name) FROM konsumens"), "1 Ani");
  for (const auto& c : let_through) {
    const std::string what = std::string(c.method) + " " + c.target + " " + (c.token ? c.token : "-");
    auto reply = ask(c);
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->status, c.status) << what << " " << reply->body;
    EXPECT_EQ(reply->header("WWW-Authenticate"), "") << what;
  }
  s.process().signal(SIGTERM);
  auto ended = s.process().finish();
  for (const char* secret : {"r-token", "w-token", "rw-token", token}) {
    EXPECT_EQ(ended.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(ended.err.find(secret), std::string::npos) << secret;
  }
}

namespace {

// Asks with the token until the status is the one wanted or the time is up; whether it came.
bool comes_to(const Service& s, const std::string& token, int status, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto reply = s.request("GET", "/konsumen/", {bearer_of(token)});
    if (reply && reply->status == status) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

// A line added to the file lets its holder in, and removed shuts it out, within 2 s and without a restart, while
// the other credentials' requests go on and none of them fails.
TEST(NamedCredentials, ChangesOfTheFileTakeEffectWhileServing) {
  TokensFile file(line_of("steady", "read", "steady-token"));
  Service s({.env = {{"API_TOKENS_FILE", file.path()}}});
  ASSERT_EQ(s.request("GET", "/konsumen/", {bearer_of("late-token")})->status, 401);

  std::atomic<bool> stop = false;
  std::atomic<int> served = 0, failed = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&] {
      while (!stop) {
        auto reply = s.request("GET", "/konsumen/", {bearer_of("steady-token")});
        ++(reply && reply->status == 200 ? served : failed);
      }
    });
  // Added in place, then taken out by a new file renamed over the old.
  file.append(line_of("late", "read,write", "late-token"));
  EXPECT_TRUE(comes_to(s, "late-token", 200, 2s));
  file.write(line_of("steady", "read", "steady-token"));
  EXPECT_TRUE(comes_to(s, "late-token", 401, 2s));
  // And once more, the whole file replaced with the new line in it.
  file.write(line_of("steady", "read", "steady-token") + line_of("late", "read", "late-token"));
  EXPECT_TRUE(comes_to(s, "late-token", 200, 2s));
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(served, 0);
}

// A file that cannot be read or has a bad line stops the start-up with status 2 and a line naming the file and
// the line.
TEST(NamedCredentials, BadFileStopsTheStart) {
  TokensFile bad(line_of("a", "read", "a-token") + "# fine\nb admin " + sha256_of("b") + "\n");
  TokensFile good("");
  const std::string missing = good.path() + ".none";
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {bad.path(), "selatan: API_TOKENS_FILE " + bad.path() + " line 3: the scopes must be read, write or read,write\n"},
      {missing, "selatan: API_TOKENS_FILE " + missing + " cannot be read: No such file or directory\n"},
      {std::filesystem::path(good.path()).parent_path().string(),
       "selatan: API_TOKENS_FILE " + std::filesystem::path(good.path()).parent_path().string() +
           " cannot be read: Is a directory\n"},
  };
  FreshDatabase db;
  for (const auto& c : cases) {
    auto env = db.service_env();
    env["API_TOKENS_FILE"] = c.path;
    const auto ended = run({service_binary()}, env);
    EXPECT_EQ(ended.status, 2) << c.path;
    EXPECT_EQ(ended.err, c.err) << c.path;
    EXPECT_EQ(ended.out.find("http server Running"), std::string::npos) << c.path;
  }
}

// Found on a later reading, the fault's line is written on stderr once, and the credentials read before stay in
// force: none of the new file's lines counts until the file is good again.
TEST(NamedCredentials, BadFileWhileServingKeepsTheCredentials) {
  TokensFile file(line_of("old", "read", "old-token"));
  Service s({.env = {{"API_TOKENS_FILE", file.path()}}});
  file.write(line_of("new", "read", "new-token") + "new2 read,write 12ab\n");
  const std::string fault = "selatan: API_TOKENS_FILE " + file.path() +
                            " line 2: the SHA-256 must be 64 hexadecimal digits\n";
  ASSERT_TRUE(s.process().wait_for_err(fault, 3s)) << s.process().err();
  std::this_thread::sleep_for(1500ms);  // more looks at the unchanged file
  EXPECT_EQ(s.request("GET", "/konsumen/", {bearer_of("old-token")})->status, 200);
  EXPECT_EQ(s.request("GET", "/konsumen/", {bearer_of("new-token")})->status, 401);
  EXPECT_EQ(occurrences(s.process().err(), fault), 1);
  file.write(line_of("new", "read", "new-token"));
  EXPECT_TRUE(comes_to(s, "new-token", 200, 2s));
  EXPECT_EQ(s.request("GET", "/konsumen/", {bearer_of("old-token")})->status, 401);
  s.process().signal(SIGTERM);
  EXPECT_EQ(occurrences(s.process().finish().err, fault), 1);
}
