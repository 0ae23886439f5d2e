// What a signed token's verification costs uncached, run by hand: RS256 (2048-bit RSA) and ES256 (P-256) tokens
// verified again and again, the microseconds per verification printed. With "keys DIR" it writes instead a key
// set (DIR/jwks.json) and a read-scoped RS256 token of it valid for a day (DIR/token), for
// bench/credentials_overhead.sh.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/jwt/key_set.hpp"
#include "platform/jwt/token.hpp"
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
  return 0;
}
