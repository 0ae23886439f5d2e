// The base64url encoding of JSON Web Tokens and Keys (RFC 4648 section 5, no padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace selatan::jwt {

// The bytes of a base64url text without padding, or none when it holds another byte, has a length that no
// encoding has (4n + 1) or leaves bits set past its last byte (so that each byte string has one text).
std::optional<std::string> base64url_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);

}  // namespace selatan::jwt
