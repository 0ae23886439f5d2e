// The text a cell holds and its escaped form inside the sheet's XML.
#include "platform/xlsx/cell_text.hpp"

#include <array>
#include <cstdint>

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace selatan::xlsx {

namespace {

using text::decode_utf8;
using text::is_hex_digit;
using text::replacement_character_utf8;
using text::upper_hex_digits;

// A literal "_xHHHH_" at s[i], which a spreadsheet reader would otherwise take for an escaped character.
bool escape_lookalike(std::string_view s, std::size_t i) {
  return i + 7 <= s.size() && s[i + 1] == 'x' && is_hex_digit(s[i + 2]) && is_hex_digit(s[i + 3]) &&
         is_hex_digit(s[i + 4]) && is_hex_digit(s[i + 5]) && s[i + 6] == '_';
}

// U+FFFE or U+FFFF at s[i], valid UTF-8 that XML nonetheless cannot carry.
bool noncharacter_at(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF');
}

void append_hex_escape(std::string& out, unsigned code) {
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out += upper_hex_digits[(code >> shift) & 0xFu];
  out += '_';
}

// Bytes that may need more than copying: & < > _, control characters, and 0xEF (U+FFFE, U+FFFF).
constexpr auto looked_at = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = c != '\t' && c != '\n';
  for (unsigned char c : std::string_view("&<>_\xEF")) table[c] = true;
  return table;
}();

}  // namespace

bool fits_cell(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    if (chars == max_cell_chars) return false;
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = decode_utf8(text, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string cell_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() < 4 * max_cell_chars ? text.size() : 4 * max_cell_chars);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < max_cell_chars; ++chars) {
    std::size_t n = decode_utf8(text, i).length;
    if (n == 0) {
      out += replacement_character_utf8;
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

void append_xml_text(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!looked_at[c]) continue;
    std::string_view entity;
    unsigned escaped = 0;    // else the character written as _xHHHH_
    std::size_t length = 1;  // bytes replaced
    switch (c) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '\r': entity = "&#xD;"; break;
      case '_':
        if (!escape_lookalike(text, i)) continue;
        escaped = '_';  // "_x005F_", then "xHHHH_" follows unchanged
        break;
      case 0xEF:
        if (!noncharacter_at(text, i)) continue;
        escaped = text[i + 2] == '\xBE' ? 0xFFFEu : 0xFFFFu;
        length = 3;
        break;
      default:
        escaped = c;  // a control character
    }
    out.append(text, plain, i - plain);
    if (!entity.empty())
      out += entity;
    else
      append_hex_escape(out, escaped);
    i += length - 1;
    plain = i + 1;
  }
  out.append(text, plain, text.size() - plain);
}

bool needs_space_preserve(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return !text.empty() && (blank(text.front()) || blank(text.back()));
}

}  // namespace selatan::xlsx
