// The public keys that signed tokens are checked with, read from a JSON Web Key Set (RFC 7517): {"keys": [...]},
// each key named by its "kid". An RSA key ("kty": "RSA", "n" and "e", a modulus of 2048 bits at least) is for
// RS256, an EC key on P-256 ("kty": "EC", "crv": "P-256", "x" and "y") for ES256; a key's "alg", when given, must
// be that algorithm. Keys of other kinds, or given for another use than "sig", are passed over; a key of either
// kind that cannot be used makes the whole set unusable, as does a set without any usable key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace selatan::jwt {

enum class Algorithm { rs256, es256 };

// The name a token's header gives the algorithm: "RS256", "ES256".
std::string_view algorithm_name(Algorithm algorithm);

struct Key {
  std::string kid;
  Algorithm algorithm;
  std::shared_ptr<EVP_PKEY> key;  // shared by the sets read from the same text; used from any thread
};

class KeySet {
 public:
  KeySet() = default;

  // The keys of a key set's text, or why it is unusable: "key 2: why" for the first unusable key (from 1), or
  // why the text is not a key set.
  static Result<KeySet> parse(std::string_view text);

  // The key of this kid, or none.
  const Key* find(std::string_view kid) const;
  const std::vector<Key>& keys() const { return keys_; }

 private:
  std::vector<Key> keys_;
};

}  // namespace selatan::jwt
