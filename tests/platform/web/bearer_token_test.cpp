// The Authorization field against the token: the scheme in any letter case, then exactly the token; and the
// access filter asking the signed-token check of the tokens no credential has.
#include "platform/web/bearer_token.hpp"

#include <gtest/gtest.h>

using selatan::web::bearer_matches;

TEST(BearerToken, MatchesOnlyTheSchemeAndExactlyTheToken) {
  const struct {
    const char* authorization;
    const char* token;
    bool matches;
  } cases[] = {
      {"Bearer abc123", "abc123", true},
      {"bearer abc123", "abc123", true},
      {"BEARER abc123", "abc123", true},
      {"Bearer abc12", "abc123", false},
      {"Bearer abc1234", "abc123", false},
      {"Bearer abc124", "abc123", false},
      {"Bearer ABC123", "abc123", false},
      {"Bearer  abc123", "abc123", false},
      {"Bearer abc123 ", "abc123", false},
      {"Basic abc123", "abc123", false},
      {"abc123", "abc123", false},
      {"Bearer", "abc123", false},
      {"", "abc123", false},
      {"Bearer ", "", false},  // no token is never a match
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_matches(c.authorization, c.token), c.matches) << c.authorization;
}

namespace {

namespace web = selatan::web;

// The access filter's outcome for a request: its status (0: let through), the actor it set, and the tokens the
// signed-token check was asked about.
struct Outcome {
  int status;
  std::string actor;
  std::vector<std::string> asked;
};

}  // namespace

// A token no credential has goes to the signed-token check with its hash: a holder it knows passes with its name as
// the actor when its scopes allow the method, gets the forbidding reply when they do not, and a token it does not
// know gets the refusal. A credential's token never reaches the check.
TEST(AccessFilter, AsksTheCheckOfTokensNoCredentialHas) {
  auto credentials = std::make_shared<const web::Credentials>(std::vector<web::Credential>{
      {.name = "file", .scopes = web::read_scope, .hash = web::token_hash("file-token")}});
  auto run = [&](const std::string& method, const std::string& token) {
    auto asked = std::make_shared<std::vector<std::string>>();
    web::TokenCheck check = [asked](std::string_view t, const web::TokenHash& hash) -> std::optional<web::Holder> {
      asked->emplace_back(t);
      EXPECT_EQ(hash, web::token_hash(t));
      if (t == "signed-read") return web::Holder{.name = "ani", .scopes = web::read_scope};
      if (t == "signed-none") return web::Holder{.name = "budi", .scopes = 0};
      return std::nullopt;
    };
    const web::Filter filter = web::access_filter([credentials] { return credentials; }, {"/healthz"},
                                                  {.refusal = web::Reply{.status = 401}, .forbidding = web::Reply{.status = 403}},
                                                  check);
    web::Context ctx;
    ctx.request.method = method;
    ctx.request.path = "/konsumen/";
    if (!token.empty()) ctx.request.headers.set("Authorization", "Bearer " + token);
    filter(ctx);
    return Outcome{ctx.response.status(), ctx.actor, *asked};
  };
  const struct {
    const char* method;
    std::string token;
    int status;
    std::string actor;  // "*": not the signed-token check's to set
    std::vector<std::string> asked;
  } cases[] = {
      {"GET", "signed-read", 0, "ani", {"signed-read"}},
      {"POST", "signed-read", 403, "ani", {"signed-read"}},
      {"GET", "signed-none", 403, "budi", {"signed-none"}},
      {"GET", "unknown", 401, "", {"unknown"}},
      {"GET", "file-token", 0, "*", {}},
      {"POST", "file-token", 403, "*", {}},
      {"GET", "", 401, "*", {}},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.method, c.token);
    EXPECT_EQ(o.status, c.status) << c.method << " " << c.token;
    if (c.actor != "*") {
      EXPECT_EQ(o.actor, c.actor) << c.method << " " << c.token;
    }
    EXPECT_EQ(o.asked, c.asked) << c.method << " " << c.token;
  }
}
