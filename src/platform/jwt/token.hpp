// Signed tokens (JSON Web Tokens, RFC 7519, in the compact form of RFC 7515): "HEADER.CLAIMS.SIGNATURE", each
// part base64url. A token is good when it is at most 8 KiB, its header names a key of the set by "kid" and that
// key's algorithm by "alg" (so "none" and the HMAC algorithms never are: no key is for them) and has no "crit",
// the signature verifies with that key (RS256: RSASSA-PKCS1-v1_5 over SHA-256; ES256: ECDSA P-256 over SHA-256,
// the signature r||s of 32 bytes each), and its claims hold a numeric "exp" still ahead and a numeric "nbf", when
// there is one, already past (within the leeway either way), a "sub" string that is not empty, "aud" (a string or
// an array of strings) holding the audience asked for and "iss" equal to the issuer asked for (each only when
// asked). The header and the claims are read by the service's strict JSON reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jwt/key_set.hpp"
#include "platform/result/result.hpp"

namespace selatan::jwt {

inline constexpr std::size_t max_token_size = 8192;

// What a token must also be: for whom and from whom (each empty: anything), and the clock's leeway.
struct Expectations {
  std::string audience;
  std::string issuer;
  std::chrono::seconds leeway{30};
};

struct Header {
  std::string alg, kid;
};

struct Claims {
  std::string subject;  // "sub"
  std::string scope;    // "scope" as given: scopes separated by spaces; empty when none
  std::string issuer;   // "iss"; empty when none
  std::vector<std::string> audience;  // "aud": a string is a list of one
  double expires = 0;                 // "exp", seconds since 1970
  std::optional<double> not_before;   // "nbf"
};

// The header of a header's JSON text, or why it is none.
Result<Header> decode_header(std::string_view json);
// The claims of a claims' JSON text, or why they are none (their times and parties are not checked here).
Result<Claims> decode_claims(std::string_view json);

// A good token's claims; `now` in seconds since 1970. The failure's text tells why it is refused (never shown to
// the token's holder).
Result<Claims> verify(std::string_view token, const KeySet& keys, const Expectations& expect, double now);

// Whether the text has the shape of a token: three parts of base64url bytes separated by dots.
bool looks_like_token(std::string_view text);

}  // namespace selatan::jwt
