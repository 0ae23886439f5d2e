// The text a cell holds and its escaped form inside the sheet's XML.
#include "platform/xlsx/cell_text.hpp"

#include <array>
#include <cstdint>

namespace selatan::xlsx {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<std::uint8_t>(s[k]) : 0u; };
  auto tail = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  std::uint8_t b = byte(i);
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return tail(i + 1) ? 2 : 0;
  if (b < 0xF0) {
    std::uint8_t b1 = byte(i + 1);
    if (b == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b == 0xED && b1 > 0x9F) return 0;  // surrogate
    return tail(i + 1) && tail(i + 2) ? 3 : 0;
  }
  if (b < 0xF5) {
    std::uint8_t b1 = byte(i + 1);
    if (b == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b == 0xF4 && b1 > 0x8F) return 0;  // beyond U+10FFFF
    return tail(i + 1) && tail(i + 2) && tail(i + 3) ? 4 : 0;
  }
  return 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A literal "_xHHHH_" at s[i], which a spreadsheet reader would otherwise take for an escaped character.
bool escape_lookalike(std::string_view s, std::size_t i) {
  return i + 7 <= s.size() && s[i + 1] == 'x' && is_hex(s[i + 2]) && is_hex(s[i + 3]) && is_hex(s[i + 4]) &&
         is_hex(s[i + 5]) && s[i + 6] == '_';
}

// U+FFFE or U+FFFF at s[i], valid UTF-8 that XML nonetheless cannot carry.
bool noncharacter_at(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF');
}

void append_hex_escape(std::string& out, unsigned code) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xFu];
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
    std::size_t n = sequence_length(text, i);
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
    std::size_t n = sequence_length(text, i);
    if (n == 0) {
      out += replacement;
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
