// UTF-8: decoding the character at a place in a text, whole-text validity, and encoding a code point. Valid
// means the shortest form only: no overlong form, no surrogate (U+D800 to U+DFFF), nothing beyond U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace selatan::text {

inline constexpr char32_t replacement_character = 0xFFFD;
inline constexpr std::string_view replacement_character_utf8 = "\xEF\xBF\xBD";

// One decoded character: its code point and how many bytes it takes; length 0 when the bytes at that place begin
// no valid sequence (the code point is then U+FFFD).
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};

// The character that starts at s[i] (i < s.size()); an ASCII byte is a character of length 1. Inline: the JSON
// writer and the request decoder call it for every byte above 0x7F.
inline Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  auto tail = [&](std::size_t k) { return k < left && (p[k] & 0xC0u) == 0x80u; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (tail(1)) return {static_cast<char32_t>((c & 0x1Fu) << 6 | (p[1] & 0x3Fu)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (tail(1) && tail(2)) {
      const char32_t cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (tail(1) && tail(2) && tail(3)) {
      const char32_t cp = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  return {replacement_character, 0};
}

// True when every byte of the text belongs to a valid UTF-8 sequence.
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of a code point (at most U+10FFFF; a surrogate is written as its three bytes).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace selatan::text
