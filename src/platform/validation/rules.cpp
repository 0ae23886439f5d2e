// Required and the message table.
#include "platform/validation/rules.hpp"

#include "platform/text/utf8.hpp"

namespace selatan::validation {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view message(Rule rule) {
  switch (rule) {
    case Rule::Required: return "Can not be empty";
    case Rule::Email: return "Must be a valid email address";
  }
  return {};
}

bool is_present(std::string_view s) {
  // Trimming both ends leaves something exactly when some code point is not white space; a byte that is not
  // valid UTF-8 is content.
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n] = text::decode_utf8(s, i);
    if (n == 0 || !is_white_space(cp)) return true;
    i += n;
  }
  return false;
}

bool is_present(int64_t value) { return value != 0; }

}  // namespace selatan::validation
