// Keys that sign tokens in tests, made with OpenSSL's EVP: RSA (RS256) and EC P-256 (ES256) key pairs, their
// public halves as JSON Web Keys, and compact tokens of any header and claims signed with them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace selatan::tests {

class SigningKey {
 public:
  static SigningKey rsa(std::string kid);    // 2048 bits
  static SigningKey ec(std::string kid);     // P-256
  const std::string& kid() const { return kid_; }
  bool is_rsa() const { return rsa_; }

  // The public key as a JWK, with "alg" when `with_alg` (RS256 or ES256).
  std::string jwk(bool with_alg = true) const;
  // "HEADER.CLAIMS.SIGNATURE" of these JSON texts, signed by the key's algorithm.
  std::string sign(std::string_view header, std::string_view claims) const;
  // A header of the key's algorithm and kid.
  std::string header() const;

 private:
  std::string kid_;
  bool rsa_ = true;
  std::shared_ptr<EVP_PKEY> key_;
};

// {"keys":[...]} of these JWKs.
std::string key_set(const std::vector<std::string>& jwks);

// base64url without padding.
std::string b64url(std::string_view bytes);

// "HEADER.CLAIMS.SIGNATURE" with an HMAC-SHA256 signature keyed with `secret`.
std::string hs256_token(std::string_view header, std::string_view claims, std::string_view secret);

// "HEADER.CLAIMS." with no signature.
std::string unsigned_token(std::string_view header, std::string_view claims);

}  // namespace selatan::tests
