// A small, independent reader of JSON text for the fuzz targets' checks: whether a text is one well-formed JSON
// value (RFC 8259 grammar, white space around it allowed), optionally also valid UTF-8 throughout, and whether
// its top value is an object. UTF-8 is read by the text layer, whose own tests check it against ICU.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace selatan::fuzz {

class JsonText {
 public:
  // utf8: every byte outside the ASCII range must belong to a valid UTF-8 sequence (no overlong form, no
  // surrogate, nothing beyond U+10FFFF).
  JsonText(std::string_view text, bool utf8) : s_(text), utf8_(utf8) {}

  // One well-formed JSON value and nothing else but white space.
  bool well_formed() {
    i_ = 0;
    space();
    if (!value(0)) return false;
    space();
    return i_ == s_.size();
  }

  // Well-formed with an object on top.
  bool object() {
    std::size_t k = 0;
    while (k < s_.size() && is_space(s_[k])) ++k;
    return k < s_.size() && s_[k] == '{' && well_formed();
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  unsigned char at(std::size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; }
  bool more() const { return i_ < s_.size(); }

  void space() {
    while (more() && is_space(s_[i_])) ++i_;
  }

  bool value(int depth) {
    if (!more() || depth > 100000) return false;
    switch (s_[i_]) {
      case '{': return object_value(depth);
      case '[': return array_value(depth);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object_value(int depth) {
    ++i_;
    space();
    if (more() && s_[i_] == '}') return ++i_, true;
    while (true) {
      space();
      if (!more() || s_[i_] != '"' || !string()) return false;
      space();
      if (!more() || s_[i_] != ':') return false;
      ++i_;
      space();
      if (!value(depth + 1)) return false;
      space();
      if (!more()) return false;
      if (s_[i_] == '}') return ++i_, true;
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool array_value(int depth) {
    ++i_;
    space();
    if (more() && s_[i_] == ']') return ++i_, true;
    while (true) {
      space();
      if (!value(depth + 1)) return false;
      space();
      if (!more()) return false;
      if (s_[i_] == ']') return ++i_, true;
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool digits() {
    if (!more() || !is_digit(s_[i_])) return false;
    while (more() && is_digit(s_[i_])) ++i_;
    return true;
  }

  bool number() {
    if (more() && s_[i_] == '-') ++i_;
    if (more() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (more() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (more() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (more() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    ++i_;
    while (more()) {
      unsigned char c = at(i_);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        unsigned char e = at(i_ + 1);
        if (i_ + 1 >= s_.size()) return false;
        if (e == 'u') {
          for (std::size_t k = 2; k < 6; ++k)
            if (i_ + k >= s_.size() || !text::is_hex_digit(s_[i_ + k])) return false;
          i_ += 6;
        } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) != std::string_view::npos) {
          i_ += 2;
        } else {
          return false;
        }
      } else if (c >= 0x80 && utf8_) {
        std::size_t n = text::decode_utf8(s_, i_).length;
        if (n == 0) return false;
        i_ += n;
      } else {
        ++i_;
      }
    }
    return false;
  }

  std::string_view s_;
  bool utf8_;
  std::size_t i_ = 0;
};

}  // namespace selatan::fuzz
