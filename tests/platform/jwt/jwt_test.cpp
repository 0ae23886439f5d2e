// The signed-token layer on its own: base64url, the strict JSON document reader, key sets and the verification
// of tokens against a fixed clock (the leeway's edges).
#include <gtest/gtest.h>

#include "platform/json/document.hpp"
#include "platform/jwt/base64url.hpp"
#include "platform/jwt/key_set.hpp"
#include "platform/jwt/token.hpp"
#include "support/signing_keys.hpp"

using namespace selatan;
using selatan::tests::SigningKey;

// Checks the parts that a signed token relies on, from the bottom up: base64url texts, JSON
// documents, key sets, and last the verification that needs them all. The tables pair an input
// with its exact error text, where an empty error means that the input must be accepted. Key sets
// and tokens are mostly built from freshly made SigningKey objects, and the current time is passed
// to jwt::verify as an argument, so the edges of expiry can be hit to the second.
TEST(Base64url, DecodesOnlyCanonicalTexts) {
  // The optional keeps two outcomes apart: an empty text decodes to zero bytes, while a refused
  // text gives no value. "YQ" and "YR" differ only in the four bits left after the byte "a"; those
  // bits must be zero, so that a byte string has one spelling only.
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"-_8", std::string("\xfb\xff")},
      {"YR", std::nullopt},      // bits left over past the last byte
      {"YWJjZ", std::nullopt},   // 4n + 1 characters
      {"YQ==", std::nullopt},    // padding
      {"Y+8", std::nullopt},     // the other alphabet
      {"YW J", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jwt::base64url_decode(c.text), c.bytes) << c.text;
  for (std::string s : {"", "a", "ab", "abc", "\xff\x00\x10"})
    EXPECT_EQ(jwt::base64url_decode(jwt::base64url_encode(s)), s);
}

TEST(JsonDocument, ReadsStrictlyAndRefusesRepeatedKeys) {
  const struct {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {R"( {"a":[1,-2.5e3,true,false,null,"x\u00e9"],"b":{}} )", ""},
      {R"({"a":1,"a":2})", "the key \"a\" twice"},
      {R"({"a":1,"\u0061":2})", "the key \"a\" twice"},
      {R"({"a":1} x)", "not well-formed JSON at byte 8"},
      {R"({"a":01})", "not well-formed JSON at byte 6"},
      {R"({"a":1,})", "not well-formed JSON at byte 7"},
      {"{\"a\":\"\x01\"}", "not well-formed JSON at byte 6"},
      {R"({"a":1e400})", "a number out of range at byte 5"},
      {std::string(32, '[') + std::string(32, ']'), ""},
      {std::string(33, '[') + std::string(33, ']'), "nested deeper than 32"},
      {"", "not well-formed JSON at byte 0"},
  };
  for (const auto& c : cases) {
    const auto doc = json::parse_document(c.text);
    EXPECT_EQ(doc ? "" : doc.error(), c.error) << c.text;
  }
  const auto doc = json::parse_document(R"({"a":[1,-2.5e3,true,false,null,"x\u00e9"],"A":"other"})");
  ASSERT_TRUE(doc);
  const json::Value* a = doc->member("a");
  // member() gives a null pointer for an absent key, so the pointer is tested before it is used.
  ASSERT_TRUE(a && a->is_array());
  ASSERT_EQ(a->items().size(), 6u);
  EXPECT_EQ(a->items()[1].number(), -2500);
  EXPECT_TRUE(a->items()[2].boolean());
  EXPECT_EQ(a->items()[4].kind(), json::Value::Kind::null);
  EXPECT_EQ(a->items()[5].text(), "x\xc3\xa9");
  EXPECT_EQ(doc->member("A")->text(), "other");  // keys match exactly, never by letter case
  EXPECT_EQ(doc->member("b"), nullptr);
}

TEST(KeySet, ReadsUsableKeysAndRefusesBadOnes) {
  const SigningKey rsa = SigningKey::rsa("r1"), ec = SigningKey::ec("e1");
  // Keys of these four kinds are passed over, not refused: a symmetric key, an RSA key for
  // encryption, a key on another curve and one for another algorithm. Their numbers are far too
  // short for a usable key, so they must be skipped before the numbers are checked. A set with
  // nothing else in it is an error.
  const std::string other_kinds =
      R"({"kty":"oct","kid":"h","k":"c2VjcmV0"},{"kty":"RSA","kid":"enc","use":"enc","n":"AQAB","e":"AQAB"},)"
      R"({"kty":"EC","crv":"P-384","kid":"p384","x":"AA","y":"AA"},{"kty":"RSA","kid":"ps","alg":"PS256","n":"AQ","e":"AQ"})";
  // One bad key of a supported kind refuses the whole set, and the message counts keys from 1. The
  // last case has coordinates of the right length, 32 bytes each, that still form no public key,
  // so the length check alone is not enough.
  const struct {
    std::string text;
    std::string error;  // empty: read
    std::size_t keys = 0;
  } cases[] = {
      {tests::key_set({rsa.jwk(), ec.jwk(false)}), "", 2},
      {tests::key_set({other_kinds, rsa.jwk()}), "", 1},
      {tests::key_set({other_kinds}), "the key set holds no RS256 or ES256 key"},
      {R"({"keys":[]})", "the key set holds no RS256 or ES256 key"},
      {R"({"keys":{}})", "a key set is an object whose \"keys\" is an array"},
      {R"([])", "a key set is an object whose \"keys\" is an array"},
      {"{\"keys\":[", "not well-formed JSON at byte 9"},
      {tests::key_set({rsa.jwk(), rsa.jwk()}), "key 2: the kid \"r1\" twice"},
      {R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB"}]})", "key 1: \"kid\" must be a string that is not empty"},
      {R"({"keys":[{"kty":"RSA","kid":"x","alg":"ES256","n":"AQAB","e":"AQAB"}]})",
       "key 1: \"alg\" ES256 is not the algorithm of a RSA key"},
      {R"({"keys":[{"kty":"EC","crv":"P-256","kid":"x","alg":"HS256","x":"AA","y":"AA"}]})",
       "key 1: \"alg\" HS256 is not the algorithm of a EC key"},
      {R"({"keys":[{"kty":"RSA","kid":"x","n":"AQAB","e":"AQAB"}]})",
       "key 1: an RSA modulus must have 2048 bits at least"},
      {R"({"keys":[{"kty":"RSA","kid":"x","n":"AQA+","e":"AQAB"}]})", "key 1: \"n\" must be a base64url string"},
      {R"({"keys":[{"kty":"EC","crv":"P-256","kid":"x","x":"AQAB","y":"AQAB"}]})",
       "key 1: \"x\" and \"y\" of a P-256 key must be 32 bytes each"},
      {R"({"keys":[{"kty":"EC","crv":"P-256","kid":"x","x":")" + tests::b64url(std::string(32, '\1')) + R"(","y":")" +
           tests::b64url(std::string(32, '\2')) + "\"}]}",
       "key 1: the key's numbers make no public key"},
  };
  for (const auto& c : cases) {
    const auto set = jwt::KeySet::parse(c.text);
    EXPECT_EQ(set ? "" : set.error(), c.error) << c.text;
    // The key count means something only for a set that was read; refused cases leave it at 0.
    if (set) {
      EXPECT_EQ(set->keys().size(), c.keys) << c.text;
    }
  }
}

// Verification against a fixed clock: the leeway of 30 s on either side, and no algorithm but the key's.
TEST(SignedToken, VerifiesWithTheKeysAlgorithmWithinTheLeeway) {
  const SigningKey rsa = SigningKey::rsa("r1"), ec = SigningKey::ec("e1");
  // Both keys are in one set, so the "kid" in a token's header decides which key is used.
  const auto set = jwt::KeySet::parse(tests::key_set({rsa.jwk(), ec.jwk()}));
  ASSERT_TRUE(set) << set.error();
  // Times are doubles in seconds, which lets a claim such as 1800000001.5 be compared without
  // rounding.
  const double now = 1'800'000'000;
  const jwt::Expectations expect{.audience = "selatan", .issuer = "https://id.example"};
  // The extra text goes in just before the closing brace, so it must be empty or begin with a
  // comma. The audience is an array in which one matching entry is enough.
  auto claims = [](std::string extra) {
    return R"({"sub":"ani","iss":"https://id.example","aud":["x","selatan"],"scope":"selatan:read")" + extra + "}";
  };
  // With now at 1800000000 and 30 s of leeway, "exp" 1799999971 still passes and 1799999970 has
  // expired, so that edge is exclusive. "nbf" 1800000030 passes and 1800000031 does not, so that
  // edge is inclusive. Cases that lack a claim or change one that claims() fixes spell out the
  // whole object.
  const struct {
    std::string token;
    std::string error;  // empty: good
  } cases[] = {
      {rsa.sign(rsa.header(), claims(R"(,"exp":1800000001)")), ""},
      {ec.sign(ec.header(), claims(R"(,"exp":1800000001.5)")), ""},
      {rsa.sign(rsa.header(), claims(R"(,"exp":1799999971)")), ""},
      {rsa.sign(rsa.header(), claims(R"(,"exp":1799999970)")), "the token has expired"},
      {rsa.sign(rsa.header(), claims(R"(,"exp":1800000100,"nbf":1800000030)")), ""},
      {rsa.sign(rsa.header(), claims(R"(,"exp":1800000100,"nbf":1800000031)")), "the token is not valid yet"},
      {rsa.sign(rsa.header(), claims(R"(,"exp":"1800000100")")), "the claims: \"exp\" is not a number"},
      {rsa.sign(rsa.header(), claims("")), "the claims have no \"exp\""},
      {rsa.sign(rsa.header(), R"({"sub":"ani","exp":1800000100,"aud":"selatan"})"), "the token is from another issuer"},
      {rsa.sign(rsa.header(), R"({"iss":"https://id.example","exp":1800000100,"aud":"selatan"})"),
       "the claims have no \"sub\""},
      {rsa.sign(rsa.header(), R"({"sub":"a","iss":"https://id.example","exp":1800000100,"aud":[1]})"),
       "the claims: \"aud\" is neither a string nor an array of strings"},
      {rsa.sign(rsa.header(), R"({"sub":"a","iss":"https://id.example","exp":1800000100,"aud":"other"})"),
       "the token is for another audience"},
      {rsa.sign(rsa.header(), R"({"sub":"a","sub":"b","iss":"https://id.example","exp":1800000100,"aud":"selatan"})"),
       "the claims: the key \"sub\" twice"},
      // An RSA signature under a header naming the EC key, and the other way round.
      {rsa.sign(R"({"alg":"RS256","kid":"e1"})", claims(R"(,"exp":1800000100)")), "the algorithm RS256 is not the key's ES256"},
      {ec.sign(R"({"alg":"ES256","kid":"r1"})", claims(R"(,"exp":1800000100)")), "the algorithm ES256 is not the key's RS256"},
      {ec.sign(R"({"alg":"ES256","kid":"e1","crit":["exp"]})", claims(R"(,"exp":1800000100)")), "the header has \"crit\""},
      {ec.sign(R"({"alg":"ES256"})", claims(R"(,"exp":1800000100)")), "the header has no \"kid\""},
      {tests::unsigned_token(R"({"alg":"none","kid":"r1"})", claims(R"(,"exp":1800000100)")),
       "the token is not three base64url parts"},
  };
  for (const auto& c : cases) {
    const auto verified = jwt::verify(c.token, *set, expect, now);
    EXPECT_EQ(verified ? "" : verified.error(), c.error) << c.token;
    // The accepted cases all take their claims from claims(), which fixes the subject and scope
    // expected here. A new accepted case with another subject would fail.
    if (verified) {
      EXPECT_EQ(verified->subject, "ani");
      EXPECT_EQ(verified->scope, "selatan:read");
    }
  }
  // At most 8 KiB: a good token of 8192 bytes verifies, one of 8193 never does.
  auto sized = [&](std::size_t size) {
    // Base64url turns 3 bytes into 4 characters, so padding of about three quarters of the size
    // nearly fills the token by itself. The first try is therefore too long, and the padding
    // shrinks by one byte until the token fits.
    for (std::size_t n = size * 3 / 4; n-- > 0;) {
      std::string t = rsa.sign(rsa.header(), claims(R"(,"exp":1800000100,"pad":")" + std::string(n, 'x') + "\""));
      if (t.size() <= size) return t;
    }
    // Reached when even a token without padding is too long; the size checks below then fail.
    return std::string();
  };
  const std::string largest = sized(8192);
  // One more byte of padding adds one or two characters, so the largest token that fits can fall
  // just short of 8192.
  EXPECT_GE(largest.size(), 8189u);
  EXPECT_TRUE(jwt::verify(largest, *set, expect, now)) << largest.size();
  const std::string over = sized(8200);
  // Makes sure that the token really is past the limit, or the next check would prove nothing.
  ASSERT_GT(over.size(), 8192u);
  EXPECT_EQ(jwt::verify(over, *set, expect, now).error(), "the token is longer than 8 KiB");
  // A signature changed in its last byte, and an ES256 signature of the wrong length.
  std::string good = ec.sign(ec.header(), claims(R"(,"exp":1800000100)"));
  std::string changed = good;
  // The last character but one is changed, not the last. A 64-byte signature takes 86 characters,
  // and the last of them carries four bits that must be zero; changing it could make the text fail
  // as base64url before the signature is checked.
  changed[changed.size() - 2] = changed[changed.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(jwt::verify(changed, *set, expect, now).error(), "the signature does not verify");
  // Header and claims stay as signed, up to and including the last dot. The new signature is valid
  // base64url but has 63 bytes where ES256 uses 64, so it must fail as a signature and not as a
  // malformed token.
  EXPECT_EQ(jwt::verify(good.substr(0, good.rfind('.') + 1) + tests::b64url(std::string(63, '\1')), *set, expect, now).error(), "the signature does not verify");
}
