// Required and the message table.
#include "platform/validation/rules.hpp"

namespace selatan::validation {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at s[i] and its length; white space is at most three bytes, so longer sequences and bytes
// that are not valid UTF-8 only need to be told apart from it (they come back as U+FFFD with their length).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  length = 1;
  if (c < 0x80) return c;
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    length = 2;
    return (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      length = 3;
      return cp;
    }
  }
  return 0xFFFD;
}

}  // namespace

std::string_view message(Rule rule) {
  switch (rule) {
    case Rule::Required: return "Can not be empty";
    case Rule::Email: return "Must be a valid email address";
  }
  return {};
}

bool is_present(std::string_view text) {
  // Trimming both ends leaves something exactly when some code point is not white space.
  for (std::size_t i = 0, n = 0; i < text.size(); i += n)
    if (!is_white_space(code_point_at(text, i, n))) return true;
  return false;
}

bool is_present(int64_t value) { return value != 0; }

}  // namespace selatan::validation
