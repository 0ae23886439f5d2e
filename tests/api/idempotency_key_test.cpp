// The Idempotency-Key request part: which keys are usable, and the request's fingerprint.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "api/idempotency_keys.hpp"

using namespace selatan;

namespace {

web::Context request(const std::vector<std::pair<std::string, std::string>>& headers) {
  web::Context ctx;
  ctx.request.method = "POST";
  ctx.request.path = "/transaksi/";
  ctx.request.body = R"({"a":1})";
  ctx.actor = "ani";
  for (const auto& [name, value] : headers) ctx.request.headers.add(name, value);
  return ctx;
}

}  // namespace

TEST(IdempotencyKey, AKeyIsOneTo255VisibleAsciiCharacters) {
  struct Case {
    std::string key;
    bool usable;
  };
  for (const Case& c : {Case{"a", true}, Case{"!~", true}, Case{std::string(255, 'k'), true},
                        Case{"0f8fad5b-d9cb-469f-a165-70867728950e", true}, Case{"", false},
                        Case{std::string(256, 'k'), false}, Case{"a b", false}, Case{"a\tb", false},
                        Case{std::string("a\0b", 3), false}, Case{"a\x7f", false}, Case{"kunci-\xc3\xa9", false},
                        Case{"\r\n", false}})
    EXPECT_EQ(api::usable_key(c.key), c.usable) << c.key;
}

// The SHA-256 of "<method> <path>\n<body>", as sha256sum gives it.
TEST(IdempotencyKey, TheFingerprintIsTheSha256OfMethodPathAndBody) {
  EXPECT_EQ(api::request_fingerprint("POST", "/transaksi/", R"({"a":1})"),
            "915b29339cbd24b5fdc2509d47e1456c0e9f4bd81effd9093ec0144d6f33d6a1");
  EXPECT_EQ(api::request_fingerprint("PUT", "/x", ""),
            "0bb6b5c3f25ebddd000223aff0f556470cf8d23764ea4b9beb16461b6ab244cb");
  EXPECT_NE(api::request_fingerprint("POST", "/a", "b"), api::request_fingerprint("POST", "/a b", ""));
}

TEST(IdempotencyKey, TheRequestPartIsNoneWithoutTheHeaderAndRefusesAMalformedOne) {
  auto none = api::IdempotencyKey::read(request({}));
  ASSERT_TRUE(std::holds_alternative<api::IdempotencyKey>(none));
  EXPECT_FALSE(std::get<api::IdempotencyKey>(none).given());

  auto given = api::IdempotencyKey::read(request({{"idempotency-key", "k-1"}}));
  ASSERT_TRUE(std::holds_alternative<api::IdempotencyKey>(given));
  const auto& asked = *std::get<api::IdempotencyKey>(given).asked;
  EXPECT_EQ(asked.Key, "k-1");
  EXPECT_EQ(asked.Actor, "ani");
  EXPECT_EQ(asked.Fingerprint, "915b29339cbd24b5fdc2509d47e1456c0e9f4bd81effd9093ec0144d6f33d6a1");

  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Idempotency-Key", ""}}, {{"Idempotency-Key", "a"}, {"Idempotency-Key", "a"}}}) {
    auto refused = api::IdempotencyKey::read(request(headers));
    ASSERT_TRUE(std::holds_alternative<api::Refusal>(refused));
    EXPECT_EQ(std::get<api::Refusal>(refused).kind, api::Refusal::unusable_input);
    EXPECT_EQ(std::get<api::Refusal>(refused).text, "Idempotency-Key must be 1 to 255 visible ASCII characters");
  }
}
