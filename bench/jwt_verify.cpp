// What a signed token's verification costs uncached, run by hand: RS256 (2048-bit RSA) and ES256 (P-256) tokens
// verified again and again, the microseconds per verification printed; and what the access filter's check of a
// cached token costs (its hash, the cache's look-up, the holder copied), beside a named credential's. With "keys DIR" it writes instead a key
// set (DIR/jwks.json) and a read-scoped RS256 token of it valid for a day (DIR/token), for
// bench/credentials_overhead.sh.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/jwt/key_set.hpp"
#include "platform/jwt/token.hpp"
#include "platform/web/credentials.hpp"
#include "service/signed_tokens.hpp"
#include "support/signing_keys.hpp"

using namespace selatan;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string claims() {
  return R"({"sub":"bench@lender.test","scope":"selatan:read","exp":)" +
         std::to_string(static_cast<long long>(now_seconds()) + 86400) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const tests::SigningKey rsa = tests::SigningKey::rsa("bench-rsa"), ec = tests::SigningKey::ec("bench-ec");
  if (argc == 3 && std::string(argv[1]) == "keys") {
    std::ofstream(std::string(argv[2]) + "/jwks.json") << tests::key_set({rsa.jwk(), ec.jwk()});
    std::ofstream(std::string(argv[2]) + "/token") << rsa.sign(rsa.header(), claims());
    return 0;
  }
  const auto set = jwt::KeySet::parse(tests::key_set({rsa.jwk(), ec.jwk()}));
  if (!set) return std::fprintf(stderr, "%s\n", set.error().c_str()), 1;
  for (const auto* key : {&rsa, &ec}) {
    const std::string token = key->sign(key->header(), claims());
    const int rounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    int good = 0;
    for (int i = 0; i < rounds; ++i) good += jwt::verify(token, *set, {}, now_seconds()).ok();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (good != rounds) return std::fprintf(stderr, "a verification failed\n"), 1;
    std::printf("%s uncached verification (%zu-byte token): %.1f us each\n", key->is_rsa() ? "RS256" : "ES256",
                token.size(), us / rounds);
  }
  // The cached check, as the access filter makes it for every request after a token's first.
  char folder[] = "/tmp/selatan-bench-jwt-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string path = std::string(folder) + "/jwks.json";
  std::ofstream(path) << tests::key_set({rsa.jwk(), ec.jwk()});
  {
    auto tokens = service::SignedTokens::open(path, {});
    if (!tokens) return std::fprintf(stderr, "%s\n", tokens.error().c_str()), 1;
    const std::string token = rsa.sign(rsa.header(), claims());
    const web::Credentials named({{.name = "bench", .scopes = web::read_scope, .hash = web::token_hash("t")}});
    const int rounds = 1'000'000;
    std::size_t names = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      const web::TokenHash hash = web::token_hash(token);
      if (!named.find(hash))
        if (auto holder = (*tokens)->check(token, hash)) names += holder->name.size();
    }
    const double jwt_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const std::string file_token = "bench-credential-0123456789abcdef";
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) names += named.find(file_token) != nullptr;
    const double file_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (names < static_cast<std::size_t>(rounds)) return std::fprintf(stderr, "a cached check failed\n"), 1;
    std::printf("cached RS256 token's check (%zu-byte token: its hash, the look-up): %.2f us each; a named "
                "credential's: %.2f us\n", token.size(), jwt_ns / rounds / 1000, file_ns / rounds / 1000);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
