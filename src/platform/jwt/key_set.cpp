// Reading a JSON Web Key Set into OpenSSL's public keys.
#include "platform/jwt/key_set.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "platform/json/document.hpp"
#include "platform/jwt/base64url.hpp"

namespace selatan::jwt {
namespace {

// Turns the text of a key set into checked OpenSSL keys. KeySet::parse hands each array item to
// key_of, which decides from "kty", "crv", "use" and "alg" whether to keep it, pass it over or
// fail, and sends a kept one to rsa_key or ec_key. Both decode the key's numbers, pack them as
// OpenSSL parameters and let key_from build and check the key. A failure from any step travels up
// and ends the parse, while an empty optional only skips the item.
constexpr int min_rsa_bits = 2048;

// Overloads by pointer type let one deleter give each OpenSSL object the free function it needs.
struct Freed {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freed>;

// The bytes of a member that must be a base64url string.
Result<std::string> bytes_of(const json::Value& jwk, std::string_view name) {
  const json::Value* v = jwk.member(name);
  if (!v || !v->is_string()) return fail("\"" + std::string(name) + "\" must be a base64url string");
  auto bytes = base64url_decode(v->text());
  if (!bytes || bytes->empty()) return fail("\"" + std::string(name) + "\" must be a base64url string");
  return std::move(*bytes);
}

// The public key of these parameters, checked.
Result<std::shared_ptr<EVP_PKEY>> key_from(const char* type, const OSSL_PARAM* params) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) <= 0 || !key)
    return fail("the key's numbers make no public key");
  // The shared_ptr takes the key before the check, so a key that fails the check is freed on
  // return.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) return fail("the key's numbers make no valid public key");
  return owned;
}

Result<std::shared_ptr<EVP_PKEY>> rsa_key(const json::Value& jwk) {
  Result<std::string> n = bytes_of(jwk, "n");
  if (!n) return n.failure();
  Result<std::string> e = bytes_of(jwk, "e");
  if (!e) return e.failure();
  Owned<BIGNUM> bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  Owned<BIGNUM> bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
  if (!bn_n || !bn_e) return fail("the key's numbers make no public key");
  // BN_num_bits counts from the highest set bit, so leading zeros add nothing: 256 bytes starting
  // with 0x7F make 2047 bits and are refused.
  if (BN_num_bits(bn_n.get()) < min_rsa_bits)
    return fail("an RSA modulus must have " + std::to_string(min_rsa_bits) + " bits at least");
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return fail("the key's numbers make no public key");
  // The builder only refers to the two BIGNUMs until this call, so they must live to here.
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return fail("the key's numbers make no public key");
  return key_from("RSA", params.get());
}

Result<std::shared_ptr<EVP_PKEY>> ec_key(const json::Value& jwk) {
  Result<std::string> x = bytes_of(jwk, "x");
  if (!x) return x.failure();
  Result<std::string> y = bytes_of(jwk, "y");
  if (!y) return y.failure();
  if (x->size() != 32 || y->size() != 32) return fail("\"x\" and \"y\" of a P-256 key must be 32 bytes each");
  // The uncompressed form of a curve point: the byte 0x04, then x, then y, 65 bytes in all. The
  // fixed 32 bytes mark where x ends and y begins, so coordinates must keep their leading zeros.
  std::string point = "\x04" + *x + *y;
  char group[] = "prime256v1";
  // These entries point into `group` and `point` without copying, so both must outlive the
  // key_from call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  return key_from("EC", params);
}

// The key of one member of "keys"; none (no failure) for a key of a kind or use that is passed over.
Result<std::optional<Key>> key_of(const json::Value& jwk) {
  if (!jwk.is_object()) return fail("a key must be an object");
  const json::Value* kty = jwk.member("kty");
  if (!kty || !kty->is_string()) return fail("\"kty\" must be a string");
  const json::Value* use = jwk.member("use");
  if (use && !use->is_string()) return fail("\"use\" must be a string");
  const json::Value* alg = jwk.member("alg");
  if (alg && !alg->is_string()) return fail("\"alg\" must be a string");
  const json::Value* crv = jwk.member("crv");
  Algorithm algorithm;
  if (kty->text() == "RSA") algorithm = Algorithm::rs256;
  else if (kty->text() == "EC" && crv && crv->is_string() && crv->text() == "P-256") algorithm = Algorithm::es256;
  else return std::optional<Key>();
  // Comes before the "alg" and "kid" checks, so an item with "use": "enc" is passed over even when
  // its "alg" does not fit its type or it has no "kid".
  if (use && use->text() != "sig") return std::optional<Key>();
  if (alg && alg->text() != algorithm_name(algorithm)) {
    // For an RSA key, "ES256" or "HS256" fails the whole set, while "PS256" falls through and only
    // this key is passed over.
    if (alg->text() == "RS256" || alg->text() == "ES256" || alg->text().rfind("HS", 0) == 0 || alg->text() == "none")
      return fail("\"alg\" " + alg->text() + " is not the algorithm of a " + kty->text() + " key");
    return std::optional<Key>();  // another algorithm of this kind of key (PS256, RS384, ...)
  }
  const json::Value* kid = jwk.member("kid");
  if (!kid || !kid->is_string() || kid->text().empty()) return fail("\"kid\" must be a string that is not empty");
  Result<std::shared_ptr<EVP_PKEY>> key = algorithm == Algorithm::rs256 ? rsa_key(jwk) : ec_key(jwk);
  if (!key) return key.failure();
  return std::optional<Key>(Key{.kid = kid->text(), .algorithm = algorithm, .key = std::move(*key)});
}

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) { return algorithm == Algorithm::rs256 ? "RS256" : "ES256"; }

Result<KeySet> KeySet::parse(std::string_view text) {
  Result<json::Value> doc = json::parse_document(text);
  if (!doc) return fail(doc.error());
  const json::Value* keys = doc->member("keys");
  if (!keys || !keys->is_array()) return fail("a key set is an object whose \"keys\" is an array");
  KeySet set;
  for (std::size_t i = 0; i < keys->items().size(); ++i) {
    Result<std::optional<Key>> key = key_of(keys->items()[i]);
    if (!key) return fail("key " + std::to_string(i + 1) + ": " + key.error());
    if (!*key) continue;
    // Compares with kept keys only. find returns the first match, so a second key under the same
    // kid could not be reached.
    if (set.find((*key)->kid)) return fail("key " + std::to_string(i + 1) + ": the kid \"" + (*key)->kid + "\" twice");
    set.keys_.push_back(std::move(**key));
  }
  if (set.keys_.empty()) return fail("the key set holds no RS256 or ES256 key");
  return set;
}

// The pointer leads into keys_, so it holds only while this set lives unchanged.
const Key* KeySet::find(std::string_view kid) const {
  for (const Key& k : keys_)
    if (k.kid == kid) return &k;
  return nullptr;
}

}  // namespace selatan::jwt
