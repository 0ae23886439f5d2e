// Over real HTTP against the service: signed tokens (JWT_KEYS_FILE, JWT_AUDIENCE, JWT_ISSUER). Tokens signed
// with RS256 and ES256 keys of the key set are let in by their scope; every other token is refused as unknown; the
// key set file is read again when it changes; a bad key set file stops the start.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/service.hpp"
#include "support/signing_keys.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

// A key set file in a folder of its own, removed with it; replaced by renaming a new file over it.
class KeysFile {
 public:
  explicit KeysFile(const std::string& text) {
    char name[] = "/tmp/selatan-jwks-XXXXXX";
    folder_ = mkdtemp(name);
    write(text);
  }
  ~KeysFile() { std::filesystem::remove_all(folder_); }
  std::string path() const { return (folder_ / "jwks.json").string(); }
  void write(const std::string& text) const {
    const auto next = folder_ / "jwks.next";
    std::ofstream(next) << text;
    std::filesystem::rename(next, path());
  }

 private:
  std::filesystem::path folder_;
};

std::pair<std::string, std::string> bearer_of(const std::string& token) { return {"Authorization", "Bearer " + token}; }

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr const char* issuer = "https://id.example.test";

// Claims of a good token but for what `extra` adds or `aud`/`iss` change.
std::string claims(const std::string& scope, const std::string& extra = "", const std::string& aud = "\"selatan\"",
                   const std::string& iss = issuer) {
  return R"({"sub":"ani@lender.test","iss":")" + iss + R"(","aud":)" + aud + R"(,"scope":")" + scope +
         R"(","iat":)" + std::to_string(unix_now()) + R"(,"exp":)" + std::to_string(unix_now() + 600) + extra + "}";
}

int status_of(const Service& s, const std::string& method, const std::string& target, const std::string& token) {
  auto reply = s.request(method, target, {bearer_of(token)});
  return reply ? reply->status : -1;
}

}  // namespace

// Good tokens of either algorithm are let in; their scope decides 403; every refused token gets exactly the
// refusal of an unknown credential, and nothing is read for it.
TEST(SignedTokens, GoodTokensInAndEveryOtherRefused) {
  const SigningKey rsa = SigningKey::rsa("rsa-1"), ec = SigningKey::ec("ec-1");
  const SigningKey stranger = SigningKey::rsa("rsa-1");  // the same kid, another key
  KeysFile keys(key_set({rsa.jwk(), ec.jwk(false)}));
  Service s({.env = {{"JWT_KEYS_FILE", keys.path()}, {"JWT_AUDIENCE", "selatan"}, {"JWT_ISSUER", issuer}}});
  const std::string rw = "openid selatan:read selatan:write";

  const struct {
    const char* what;
    std::string method, token;
    int status;
  } let_in[] = {
      {"RS256", "GET", rsa.sign(rsa.header(), claims(rw)), 200},
      {"ES256", "GET", ec.sign(ec.header(), claims(rw)), 200},
      {"aud in an array", "GET", rsa.sign(rsa.header(), claims(rw, "", R"(["other","selatan"])")), 200},
      {"nbf past, exp within the leeway", "GET",
       rsa.sign(rsa.header(), R"({"sub":"a","iss":")" + std::string(issuer) + R"(","aud":"selatan","scope":")" + rw +
                                  R"(","nbf":)" + std::to_string(unix_now() - 5) + R"(,"exp":)" +
                                  std::to_string(unix_now() - 5) + "}"),
       200},
      {"read scope, GET", "GET", ec.sign(ec.header(), claims("selatan:read")), 200},
      {"read scope, DELETE", "DELETE", ec.sign(ec.header(), claims("selatan:read")), 403},
      {"write scope, GET", "GET", ec.sign(ec.header(), claims("selatan:write")), 403},
      {"no scope of ours", "GET", rsa.sign(rsa.header(), claims("openid selatan:readx")), 403},
      {"7 KiB", "GET", "", 200},
  };
  // A good token padded by a claim to the size given.
  auto padded = [&](std::size_t size) {
    std::string token = rsa.sign(rsa.header(), claims(rw, R"(,"pad":"")"));
    const std::size_t room = (size - token.size()) * 3 / 4;
    for (std::size_t n = room + 3; n-- > 0;) {
      token = rsa.sign(rsa.header(), claims(rw, R"(,"pad":")" + std::string(n, 'x') + "\""));
      if (token.size() <= size) return token;
    }
    return token;
  };
  // The server reads at most 8 KiB of header fields: a token of 7 KiB fits, one over 8 KiB never reaches the
  // filter (431, below); the filter's own bound of 8 KiB is pinned by the token layer's tests.
  const std::string under = padded(7 * 1024);
  ASSERT_GT(under.size(), 7 * 1024u - 16);
  for (const auto& c : let_in) {
    const std::string& token = c.token.empty() ? under : c.token;
    EXPECT_EQ(status_of(s, c.method, "/konsumen/", token), c.status) << c.what;
    EXPECT_EQ(status_of(s, c.method, "/konsumen/", token), c.status) << c.what << ", once more (cached)";
  }

  const std::string past = std::to_string(unix_now() - 120), ahead = std::to_string(unix_now() + 120);
  const std::string base = R"({"sub":"a","iss":")" + std::string(issuer) + R"(","aud":"selatan","scope":")" + rw + "\"";
  const std::string good = rsa.sign(rsa.header(), claims(rw));
  const std::string good_body = good.substr(0, good.rfind('.'));
  const struct {
    const char* what;
    std::string token;
  } refused[] = {
      {"expired", rsa.sign(rsa.header(), base + R"(,"exp":)" + past + "}")},
      {"not yet valid", rsa.sign(rsa.header(), base + R"(,"nbf":)" + ahead + R"(,"exp":)" + ahead + "0}")},
      {"another audience", rsa.sign(rsa.header(), claims(rw, "", "\"other\""))},
      {"another audience in an array", ec.sign(ec.header(), claims(rw, "", R"(["a","b"])"))},
      {"no audience", rsa.sign(rsa.header(), R"({"sub":"a","iss":")" + std::string(issuer) + R"(","scope":")" + rw +
                                                 R"(","exp":)" + ahead + "}")},
      {"another issuer", rsa.sign(rsa.header(), claims(rw, "", "\"selatan\"", "https://evil.test"))},
      {"signed by another key", stranger.sign(rsa.header(), claims(rw))},
      {"alg none", unsigned_token(R"({"alg":"none","kid":"rsa-1"})", claims(rw))},
      {"alg none, signature kept", b64url(R"({"alg":"none","kid":"rsa-1"})") + good.substr(good.find('.'))},
      {"HS256 keyed with the RSA key's JWK", hs256_token(R"({"alg":"HS256","kid":"rsa-1"})", claims(rw), rsa.jwk())},
      {"HS256 keyed with the EC key's JWK", hs256_token(R"({"alg":"HS256","kid":"ec-1"})", claims(rw), ec.jwk(false))},
      {"RS256 header naming the EC key", rsa.sign(R"({"alg":"RS256","kid":"ec-1"})", claims(rw))},
      {"unknown kid", rsa.sign(R"({"alg":"RS256","kid":"rsa-2"})", claims(rw))},
      {"no kid", rsa.sign(R"({"alg":"RS256"})", claims(rw))},
      {"claims changed after signing", b64url(rsa.header()) + "." + b64url(claims("selatan:read selatan:write x")) +
                                           good.substr(good.rfind('.'))},
      {"no sub", rsa.sign(rsa.header(), R"({"iss":")" + std::string(issuer) + R"(","aud":"selatan","exp":)" + ahead + "}")},
      {"two parts", good_body},
      {"four parts", good + ".e30"},
      {"padding", good + "="},
      {"not base64url", good_body + ".a+b/"},
      {"header not JSON", b64url("{alg:RS256}") + good.substr(good.find('.'))},
      {"claims with a key twice", rsa.sign(rsa.header(), base + R"(,"exp":)" + ahead + R"(,"exp":)" + ahead + "}")},
      {"empty parts", ".."},
  };
  for (const auto& c : refused) {
    auto reply = s.request("GET", "/konsumen/", {bearer_of(c.token)});
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, 401) << c.what;
    EXPECT_EQ(reply->header("WWW-Authenticate"), "Bearer") << c.what;
    EXPECT_EQ(reply->body, "\"Unauthorized\"") << c.what;
  }
  const std::string over = padded(8196);
  ASSERT_GT(over.size(), 8192u);
  EXPECT_EQ(status_of(s, "GET", "/konsumen/", over), 431);
  EXPECT_EQ(s.request("GET", "/healthz", {})->status, 200);
}

namespace {

bool comes_to(const Service& s, const std::string& token, int status, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (status_of(s, "GET", "/konsumen/", token) == status) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

// A key added to the file lets its tokens in within 2 s while serving, and a key taken out shuts its tokens out
// (verified ones too); a bad file found while serving keeps the keys in force and says so once on stderr.
TEST(SignedTokens, KeySetFileChangesTakeEffectWhileServing) {
  const SigningKey first = SigningKey::ec("first"), added = SigningKey::rsa("added");
  KeysFile keys(key_set({first.jwk()}));
  Service s({.env = {{"JWT_KEYS_FILE", keys.path()}}});
  const std::string a = first.sign(first.header(), claims("selatan:read")), b = added.sign(added.header(), claims("selatan:read"));
  ASSERT_EQ(status_of(s, "GET", "/konsumen/", a), 200);
  ASSERT_EQ(status_of(s, "GET", "/konsumen/", b), 401);
  keys.write(key_set({first.jwk(), added.jwk()}));
  EXPECT_TRUE(comes_to(s, b, 200, 2s));
  keys.write(key_set({added.jwk()}));
  EXPECT_TRUE(comes_to(s, a, 401, 2s));
  EXPECT_EQ(status_of(s, "GET", "/konsumen/", b), 200);

  keys.write(R"({"keys":[{"kty":"RSA","kid":"x","n":"AQAB","e":"AQAB"}]})");
  const std::string fault = "selatan: JWT_KEYS_FILE " + keys.path() +
                            " is no usable key set: key 1: an RSA modulus must have 2048 bits at least\n";
  ASSERT_TRUE(s.process().wait_for_err(fault, 3s)) << s.process().err();
  EXPECT_EQ(status_of(s, "GET", "/konsumen/", b), 200);
  EXPECT_EQ(status_of(s, "GET", "/konsumen/", a), 401);
  EXPECT_EQ(occurrences(s.process().err(), fault), 1);
}

// A key set file that cannot be read or is no usable key set stops the start with status 2, naming the file.
TEST(SignedTokens, BadKeySetFileStopsTheStart) {
  KeysFile not_json("{\"keys\": [");
  KeysFile no_keys(R"({"keys":[{"kty":"oct","kid":"h","k":"c2VjcmV0"}]})");
  const std::string missing = not_json.path() + ".none";
  const struct {
    std::string path, err;
  } cases[] = {
      {not_json.path(),
       "selatan: JWT_KEYS_FILE " + not_json.path() + " is no usable key set: not well-formed JSON at byte 10\n"},
      {no_keys.path(),
       "selatan: JWT_KEYS_FILE " + no_keys.path() + " is no usable key set: the key set holds no RS256 or ES256 key\n"},
      {missing, "selatan: JWT_KEYS_FILE " + missing + " cannot be read: No such file or directory\n"},
  };
  FreshDatabase db;
  for (const auto& c : cases) {
    auto env = db.service_env();
    env["JWT_KEYS_FILE"] = c.path;
    const auto ended = run({service_binary()}, env);
    EXPECT_EQ(ended.status, 2) << c.path;
    EXPECT_EQ(ended.err, c.err) << c.path;
    EXPECT_EQ(ended.out.find("http server Running"), std::string::npos) << c.path;
  }
}

// Without JWT_KEYS_FILE a signed token is an unknown credential like any other.
TEST(SignedTokens, OffWithoutTheKeySetFile) {
  const SigningKey rsa = SigningKey::rsa("rsa-1");
  Service s({.env = {{"API_TOKEN", "plain-token"}}});
  EXPECT_EQ(status_of(s, "GET", "/konsumen/", rsa.sign(rsa.header(), claims("selatan:read"))), 401);
  EXPECT_EQ(status_of(s, "GET", "/konsumen/", "plain-token"), 200);
}
