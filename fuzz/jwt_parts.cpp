// Fuzzes the decoding of a signed token's header and claims, and the strict JSON reader under them. For every
// text: nothing crashes; the header and the claims are each decoded or refused with one of the decoder's own
// reasons; decoded claims hold a "sub" that is not empty; a whole token made of the text's parts never verifies
// against a key set of no matching key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/document.hpp"
#include "platform/jwt/base64url.hpp"
#include "platform/jwt/token.hpp"

namespace {

namespace jwt = selatan::jwt;

[[noreturn]] void fail(const char* what, std::string_view text, std::string_view error = {}) {
  std::fprintf(stderr, "invariant broken: %s\n  text: %.*s\n  error: %.*s\n", what, static_cast<int>(text.size()),
               text.data(), static_cast<int>(error.size()), error.data());
  std::abort();
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_document_reason(std::string_view r) {
  return starts(r, "not well-formed JSON at byte ") || starts(r, "the key \"") || r == "nested deeper than 32" ||
         starts(r, "a number out of range at byte ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = selatan::json::parse_document(text);
  if (!doc && !is_document_reason(doc.error())) fail("an unknown reason of the reader", text, doc.error());

  const auto header = jwt::decode_header(text);
  if (!header) {
    const std::string& e = header.error();
    if (!(starts(e, "the header: ") || e == "the header is not an object" || e == "the header has \"crit\"" ||
          e == "the header has no \"alg\"" || e == "the header has no \"kid\""))
      fail("an unknown reason of the header", text, e);
    if (doc && starts(e, "the header: ") && !starts(e, "the header: \"")) fail("a good document refused as JSON", text, e);
  } else if (!doc) {
    fail("a header read from text the reader refuses", text);
  }

  const auto claims = jwt::decode_claims(text);
  if (claims) {
    if (!doc) fail("claims read from text the reader refuses", text);
    if (claims->subject.empty()) fail("claims without a subject", text);
  } else {
    const std::string& e = claims.error();
    if (!(starts(e, "the claims: ") || e == "the claims are not an object" || e == "the claims have no \"sub\"" ||
          e == "the claims have no \"exp\""))
      fail("an unknown reason of the claims", text, e);
  }

  // The text as both header and claims of a token whose signature is the text too: no key, so never good.
  const std::string part = jwt::base64url_encode(text);
  const std::string token = part + "." + part + "." + (part.empty() ? "AA" : part);
  const auto verified = jwt::verify(token, jwt::KeySet(), jwt::Expectations{}, 0);
  if (verified) fail("a token verified without a key", text);
  return 0;
}
