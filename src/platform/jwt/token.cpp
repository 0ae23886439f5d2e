// Decoding and verifying signed tokens with OpenSSL's EVP.
#include "platform/jwt/token.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/json/document.hpp"
#include "platform/jwt/base64url.hpp"

namespace selatan::jwt {
namespace {

// Checks a signed token from its raw text to its claims. verify splits the text at its two dots,
// decodes the three parts and reads the header, whose "kid" picks a key from the set; that key's
// algorithm must match "alg" before signature_verifies runs. The claims are parsed only after the
// signature holds, and then their times, issuer and audience are compared with the expectations.
// The first step that fails ends the work with its reason.
bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A member that must be a string when present: its text, or none when absent.
Result<std::optional<std::string>> optional_string(const json::Value& object, std::string_view name) {
  const json::Value* v = object.member(name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return fail("\"" + std::string(name) + "\" is not a string");
  return std::optional<std::string>(v->text());
}

Result<std::optional<double>> optional_number(const json::Value& object, std::string_view name) {
  const json::Value* v = object.member(name);
  if (!v) return std::optional<double>();
  if (!v->is_number()) return fail("\"" + std::string(name) + "\" is not a number");
  return std::optional<double>(v->number());
}

// The DER encoding of an ECDSA signature given as r||s, 32 bytes each.
std::optional<std::string> der_of_raw(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only on success, so on this path they still have to be freed
  // here; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With `der` null, i2d_ECDSA_SIG allocates the buffer itself, so the bytes are copied out and
  // the buffer goes back through OPENSSL_free.
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

bool signature_verifies(const Key& key, std::string_view signed_part, std::string_view signature) {
  std::string der;
  // OpenSSL verifies ECDSA signatures in DER form, so an ES256 signature is converted first; an
  // RS256 one is passed on as it is.
  if (key.algorithm == Algorithm::es256) {
    auto converted = der_of_raw(signature);
    if (!converted) return false;
    der = std::move(*converted);
    // The view now points into `der`, which is declared outside the block so that it lasts until
    // EVP_DigestVerify.
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

}  // namespace

// An empty part fails at its dot or, for the last one, at the end: "a.b.c" passes, "a..c" and
// "a.b." do not. This is shape only: "a.b.c" still fails to decode, as each part has length 4n +
// 1.
bool looks_like_token(std::string_view text) {
  int dots = 0;
  std::size_t part = 0;
  for (char c : text) {
    if (c == '.') {
      if (part == 0) return false;
      ++dots;
      part = 0;
    } else if (is_base64url(c)) {
      ++part;
    } else {
      return false;
    }
  }
  return dots == 2 && part > 0;
}

Result<Header> decode_header(std::string_view text) {
  Result<json::Value> doc = json::parse_document(text);
  if (!doc) return fail("the header: " + doc.error());
  if (!doc->is_object()) return fail("the header is not an object");
  // "crit" lists extensions a reader must understand; none is handled here, so its mere presence
  // refuses the token.
  if (doc->member("crit")) return fail("the header has \"crit\"");
  Result<std::optional<std::string>> alg = optional_string(*doc, "alg");
  if (!alg) return fail("the header: " + alg.error());
  Result<std::optional<std::string>> kid = optional_string(*doc, "kid");
  if (!kid) return fail("the header: " + kid.error());
  // `!alg` above means a member of the wrong type, `!*alg` a missing one.
  if (!*alg) return fail("the header has no \"alg\"");
  if (!*kid) return fail("the header has no \"kid\"");
  return Header{.alg = std::move(**alg), .kid = std::move(**kid)};
}

Result<Claims> decode_claims(std::string_view text) {
  Result<json::Value> doc = json::parse_document(text);
  if (!doc) return fail("the claims: " + doc.error());
  if (!doc->is_object()) return fail("the claims are not an object");
  Claims claims;
  Result<std::optional<std::string>> sub = optional_string(*doc, "sub");
  if (!sub) return fail("the claims: " + sub.error());
  if (!*sub || (*sub)->empty()) return fail("the claims have no \"sub\"");
  claims.subject = std::move(**sub);
  Result<std::optional<std::string>> scope = optional_string(*doc, "scope");
  if (!scope) return fail("the claims: " + scope.error());
  if (*scope) claims.scope = std::move(**scope);
  Result<std::optional<std::string>> iss = optional_string(*doc, "iss");
  if (!iss) return fail("the claims: " + iss.error());
  if (*iss) claims.issuer = std::move(**iss);
  Result<std::optional<double>> exp = optional_number(*doc, "exp");
  if (!exp) return fail("the claims: " + exp.error());
  if (!*exp) return fail("the claims have no \"exp\"");
  claims.expires = **exp;
  Result<std::optional<double>> nbf = optional_number(*doc, "nbf");
  if (!nbf) return fail("the claims: " + nbf.error());
  claims.not_before = *nbf;
  // An absent "aud" or an empty array leaves the list empty, which verify refuses only when an
  // audience is expected.
  if (const json::Value* aud = doc->member("aud")) {
    if (aud->is_string()) {
      claims.audience.push_back(aud->text());
    } else if (aud->is_array()) {
      for (const json::Value& a : aud->items()) {
        if (!a.is_string()) return fail("the claims: \"aud\" is neither a string nor an array of strings");
        claims.audience.push_back(a.text());
      }
    } else {
      return fail("the claims: \"aud\" is neither a string nor an array of strings");
    }
  }
  return claims;
}

Result<Claims> verify(std::string_view token, const KeySet& keys, const Expectations& expect, double now) {
  if (token.size() > max_token_size) return fail("the token is longer than 8 KiB");
  if (!looks_like_token(token)) return fail("the token is not three base64url parts");
  // looks_like_token has established exactly two dots, so neither find returns npos.
  const std::size_t first = token.find('.'), second = token.find('.', first + 1);
  const auto header_text = base64url_decode(token.substr(0, first));
  const auto claims_text = base64url_decode(token.substr(first + 1, second - first - 1));
  const auto signature = base64url_decode(token.substr(second + 1));
  if (!header_text || !claims_text || !signature) return fail("the token is not three base64url parts");
  Result<Header> header = decode_header(*header_text);
  if (!header) return header.failure();
  const Key* key = keys.find(header->kid);
  if (!key) return fail("no key has the kid \"" + header->kid + "\"");
  // The key decides which algorithm runs; the header's "alg" can only agree with it or end the
  // check, never select another.
  if (header->alg != algorithm_name(key->algorithm))
    return fail("the algorithm " + header->alg + " is not the key's " + std::string(algorithm_name(key->algorithm)));
  // The signature covers the encoded text "HEADER.CLAIMS" with its dot, exactly as received, so
  // the decoded parts would not do here.
  if (!signature_verifies(*key, token.substr(0, second), *signature)) return fail("the signature does not verify");
  Result<Claims> claims = decode_claims(*claims_text);
  if (!claims) return claims.failure();
  const double leeway = static_cast<double>(expect.leeway.count());
  // With "exp" 1000 and a leeway of 30, a `now` of 1029 passes and 1030 is refused.
  if (!(now < claims->expires + leeway)) return fail("the token has expired");
  // With "nbf" 1000 and the same leeway, a `now` of 970 is the earliest that passes.
  if (claims->not_before && !(now + leeway >= *claims->not_before)) return fail("the token is not valid yet");
  // A token without "iss" has an empty issuer here, so it fails whenever an issuer is expected.
  if (!expect.issuer.empty() && claims->issuer != expect.issuer) return fail("the token is from another issuer");
  if (!expect.audience.empty()) {
    bool ours = false;
    for (const std::string& a : claims->audience) ours |= a == expect.audience;
    if (!ours) return fail("the token is for another audience");
  }
  return claims;
}

}  // namespace selatan::jwt
