// Test keys and tokens signed with them.
#include "support/signing_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "platform/jwt/base64url.hpp"

namespace selatan::tests {
namespace {

std::string bn_bytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no key parameter");
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

std::string b64url(std::string_view bytes) { return jwt::base64url_encode(bytes); }

SigningKey SigningKey::rsa(std::string kid) {
  SigningKey k;
  k.kid_ = std::move(kid);
  k.rsa_ = true;
  k.key_.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!k.key_) throw std::runtime_error("no RSA key");
  return k;
}

SigningKey SigningKey::ec(std::string kid) {
  SigningKey k;
  k.kid_ = std::move(kid);
  k.rsa_ = false;
  k.key_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!k.key_) throw std::runtime_error("no EC key");
  return k;
}

std::string SigningKey::jwk(bool with_alg) const {
  std::string alg = with_alg ? std::string(R"(,"alg":")") + (rsa_ ? "RS256" : "ES256") + "\"" : "";
  if (rsa_)
    return R"({"kty":"RSA","kid":")" + kid_ + R"(","use":"sig")" + alg + R"(,"n":")" +
           b64url(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_N)) + R"(","e":")" +
           b64url(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_E)) + "\"}";
  unsigned char point[65];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != 65)
    throw std::runtime_error("no EC point");
  const std::string_view p(reinterpret_cast<const char*>(point), 65);
  return R"({"kty":"EC","crv":"P-256","kid":")" + kid_ + "\"" + alg + R"(,"x":")" + b64url(p.substr(1, 32)) +
         R"(","y":")" + b64url(p.substr(33, 32)) + "\"}";
}

std::string SigningKey::header() const {
  return std::string(R"({"alg":")") + (rsa_ ? "RS256" : "ES256") + R"(","typ":"JWT","kid":")" + kid_ + "\"}";
}

std::string SigningKey::sign(std::string_view header, std::string_view claims) const {
  const std::string input = b64url(header) + "." + b64url(claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    throw std::runtime_error("cannot sign");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("cannot sign");
  signature.resize(length);
  if (!rsa_) {  // DER to r||s
    const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    signature = raw;
  }
  return input + "." + b64url(signature);
}

std::string key_set(const std::vector<std::string>& jwks) {
  std::string out = R"({"keys":[)";
  for (std::size_t i = 0; i < jwks.size(); ++i) out += (i ? "," : "") + jwks[i];
  return out + "]}";
}

std::string hs256_token(std::string_view header, std::string_view claims, std::string_view secret) {
  const std::string input = b64url(header) + "." + b64url(claims);
  unsigned char mac[64];
  std::size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac, &length))
    throw std::runtime_error("cannot make the HMAC");
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string unsigned_token(std::string_view header, std::string_view claims) {
  return b64url(header) + "." + b64url(claims) + ".";
}

}  // namespace selatan::tests
