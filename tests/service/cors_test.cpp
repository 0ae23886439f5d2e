// The service's CORS settings (service/cors_settings.hpp) over real HTTP, as its filter answers before routing: the
// headers an allowed origin gets on ordinary requests and preflights, and the CORS_ORIGINS setting: any origin
// echoed when it is unset or "*", only the listed origins otherwise; a page of any other origin gets no CORS
// header, for ordinary requests and preflights alike.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/service.hpp"

using namespace selatan::tests;

namespace {

const char* const cors_headers[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                                    "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                    "Access-Control-Expose-Headers"};

// What a service started with `setting` (nothing: unset) sends to a page of each origin: whether it echoes the
// origin, on an ordinary GET and on a preflight; the replies themselves stay as they are.
struct Case {
  std::optional<std::string> setting;
  std::string origin;
  bool allowed;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << (c.setting ? *c.setting : "<unset>") << " / " << c.origin;
}

void expect_cors(const Case& c, const Service& service) {
  auto ordinary = service.request("GET", "/konsumen/", {{"Origin", c.origin}});
  ASSERT_TRUE(ordinary) << c;
  EXPECT_EQ(ordinary->status, 200) << c;
  EXPECT_EQ(ordinary->body, "null") << c;
  auto preflight = service.request("OPTIONS", "/konsumen/",
                                   {{"Origin", c.origin},
                                    {"Access-Control-Request-Method", "POST"},
                                    {"Access-Control-Request-Headers", "authorization"}});
  ASSERT_TRUE(preflight) << c;
  EXPECT_EQ(preflight->status, 200) << c;
  EXPECT_EQ(preflight->body, "") << c;
  if (c.allowed) {
    EXPECT_EQ(ordinary->header("Access-Control-Allow-Origin"), c.origin) << c;
    EXPECT_EQ(ordinary->header("Access-Control-Allow-Credentials"), "true") << c;
    EXPECT_EQ(ordinary->header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS") << c;
    EXPECT_EQ(preflight->header("Access-Control-Allow-Origin"), c.origin) << c;
    EXPECT_EQ(preflight->header("Access-Control-Allow-Credentials"), "true") << c;
    EXPECT_EQ(preflight->header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS") << c;
    EXPECT_EQ(preflight->header("Access-Control-Allow-Headers"), "authorization") << c;
  } else {
    for (const char* h : cors_headers) {
      EXPECT_FALSE(ordinary->has(h)) << c << ": " << h;
      EXPECT_FALSE(preflight->has(h)) << c << ": " << h;
    }
  }
}

}  // namespace

TEST(ServiceCors, EchoesTheListedOriginsOnlyAndAnyOriginWhenUnsetOrStar) {
  const std::string listed = " https://app.example , http://localhost:3000,,https://*.ops.example ";
  const Case cases[] = {
      {std::nullopt, "https://evil.example", true},
      {std::nullopt, "https://app.example", true},
      {"*", "https://evil.example", true},
      {"*", "null", true},
      {listed, "https://app.example", true},
      {listed, "http://localhost:3000", true},
      {listed, "https://a.ops.example", true},
      {listed, "https://evil.example", false},
      {listed, "http://app.example", false},
      {listed, "https://app.example.evil.example", false},
      {listed, "http://localhost:3001", false},
      {listed, "null", false},
  };
  std::optional<std::string> running;
  std::unique_ptr<Service> service;
  for (const auto& c : cases) {
    if (!service || running != c.setting) {
      ServiceOptions options;
      if (c.setting) options.env["CORS_ORIGINS"] = *c.setting;
      service.reset();
      service = std::make_unique<Service>(options);
      running = c.setting;
    }
    expect_cors(c, *service);
  }
}

TEST(ServiceCors, AnswersBeforeRouting) {
  Service service;
  auto ordinary = service.request("GET", "/konsumen/", {{"Origin", "https://back.office"}});
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(ordinary->header("Access-Control-Allow-Origin"), "https://back.office");
  EXPECT_EQ(ordinary->header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(ordinary->header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(ordinary->header("Access-Control-Allow-Headers"), "Origin,Authorization,Access-Control-Allow-Origin");
  EXPECT_EQ(ordinary->header("Access-Control-Expose-Headers"), "Content-Length,Access-Control-Allow-Origin");
  auto bare = service.request("GET", "/konsumen/");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->has("Access-Control-Allow-Origin"));
  EXPECT_EQ(bare->header("Access-Control-Allow-Origin"), "");

  auto preflight = service.request("OPTIONS", "/no/route/here",
                                   {{"Origin", "https://x"},
                                    {"Access-Control-Request-Method", "DELETE"},
                                    {"Access-Control-Request-Headers", "content-type, authorization"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->body, "");
  EXPECT_EQ(preflight->header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(preflight->header("Access-Control-Allow-Headers"), "authorization");

  auto options = service.request("OPTIONS", "/konsumen/", {{"Origin", "https://x"}});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 404);  // an ordinary request: no route is registered for OPTIONS
  EXPECT_EQ(options->header("Access-Control-Allow-Origin"), "https://x");
}
