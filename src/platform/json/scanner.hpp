// The strict scan of JSON text (RFC 8259 grammar) that request bodies and the documents read as data share:
// strings and numbers as they stand in the text, containers checked to their end without recursion, and the
// value of a scanned string with its escapes resolved.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace selatan::json::detail {

// Bytes that end a run of plain bytes inside a string: control bytes, the quote and the backslash.
struct StringStops {
  bool v[256]{};
  constexpr StringStops() {
    for (int i = 0; i < 0x20; ++i) v[i] = true;
    v[static_cast<unsigned char>('"')] = true;
    v[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops string_stops;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Eight bytes at a time: true when some byte of the word is below n (n at most 0x80), or equals c.
constexpr uint64_t ones = 0x0101010101010101u;
constexpr uint64_t highs = 0x8080808080808080u;
constexpr bool has_below(uint64_t w, unsigned n) { return ((w - ones * n) & ~w & highs) != 0; }
constexpr bool has_byte(uint64_t w, unsigned char c) { return has_below(w ^ (ones * c), 1); }

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline uint32_t hex4(const char* p) {
  return static_cast<uint32_t>(text::hex_value(p[0]) << 12 | text::hex_value(p[1]) << 8 |
                               text::hex_value(p[2]) << 4 | text::hex_value(p[3]));
}

// A string as it stands between its quotes.
struct RawString {
  std::string_view text;
  bool plain = true;  // no escape and no byte above 0x7F: the text is its own value
};

// One value of the top object as far as the rules need it.
struct RawValue {
  enum Kind : uint8_t { string, integer, other_number, null, other } kind = other;
  RawString str;            // string
  std::string_view number;  // integer
};

// The value of a scanned string: escapes resolved (a surrogate escape that is not half of a pair becomes U+FFFD)
// and every byte that does not begin valid UTF-8 replaced by U+FFFD.
inline void string_value(const RawString& raw, std::string& out) {
  if (raw.plain) {
    out.assign(raw.text);
    return;
  }
  std::string_view s = raw.text;
  out.clear();
  out.reserve(s.size());
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && c != '\\') {
      ++i;
      for (uint64_t w; s.size() - i >= 8 && ((w = load8(s.data() + i)) & highs) == 0 && !has_byte(w, '\\');)
        i += 8;
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t n = text::decode_utf8(s, i).length) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      out += text::replacement_character_utf8;
      start = ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    char e = s[i + 1];  // the scan saw a complete escape here
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = hex4(s.data() + i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          uint32_t low = 0;
          if (cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' &&
              (low = hex4(s.data() + i + 2)) >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = text::replacement_character;
          }
        }
        text::append_utf8(out, cp);
        break;
      }
      default: out += e; break;  // " \ /
    }
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
}

// A strict scanner over the body. Every method returns false on the first byte that breaks the grammar.
class Scanner {
 public:
  explicit Scanner(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  bool at_end() const { return p_ == end_; }
  // The byte the scan is at; 0 at the end.
  char next() const { return p_ == end_ ? '\0' : *p_; }
  const char* at() const { return p_; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string, at its opening quote.
  bool string(RawString& out) {
    if (!take('"')) return false;
    const char* start = p_;
    uint64_t high = 0;
    bool escaped = false;
    for (;;) {
      for (uint64_t w; end_ - p_ >= 8 && !has_below(w = load8(p_), 0x20) && !has_byte(w, '"') && !has_byte(w, '\\');
           p_ += 8)
        high |= w;
      while (p_ != end_ && !string_stops.v[static_cast<unsigned char>(*p_)]) high |= static_cast<unsigned char>(*p_++);
      if (p_ == end_ || *p_ != '\\') break;
      escaped = true;
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p_ += 2;
          break;
        case 'u':
          if (end_ - p_ < 6) return false;
          for (int k = 2; k < 6; ++k)
            if (text::hex_value(p_[k]) < 0) return false;
          p_ += 6;
          break;
        default:
          return false;
      }
    }
    if (p_ == end_ || *p_ != '"') return false;  // the end of the body, or a control byte
    out.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    out.plain = !escaped && (high & highs) == 0;
    ++p_;
    return true;
  }

  // Any value, at its first byte; containers are checked to their end and not kept.
  bool value(RawValue& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        out.kind = RawValue::string;
        return string(out.str);
      case '{':
      case '[':
        out.kind = RawValue::other;
        return container();
      case 't':
        out.kind = RawValue::other;
        return word("true");
      case 'f':
        out.kind = RawValue::other;
        return word("false");
      case 'n':
        out.kind = RawValue::null;
        return word("null");
      default: {
        bool integer = false;
        const char* start = p_;
        if (!number(integer)) return false;
        out.kind = integer ? RawValue::integer : RawValue::other_number;
        out.number = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return true;
      }
    }
  }

  // A key, white space, the colon and white space, at the key's opening quote.
  bool member_head(RawString& key) {
    if (!string(key)) return false;
    skip_space();
    if (!take(':')) return false;
    skip_space();
    return true;
  }

 private:
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?; integer when neither fraction nor exponent.
  bool number(bool& integer) {
    take('-');
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    integer = true;
    if (take('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  // An object or array to its closing byte, any depth, with a stack of the closers still expected.
  bool container() {
    RawString key;
    RawValue scalar;
    open_.clear();
    for (;;) {
      if (p_ == end_) return false;
      if (*p_ == '{' || *p_ == '[') {
        char close = *p_ == '{' ? '}' : ']';
        ++p_;
        skip_space();
        if (!take(close)) {
          open_.push_back(close);
          if (close == '}' && !member_head(key)) return false;
          continue;
        }
      } else if (!value(scalar)) {
        return false;
      }
      // After a value: a comma and the next one, or closers.
      for (;;) {
        if (open_.empty()) return true;
        skip_space();
        if (take(',')) {
          skip_space();
          if (open_.back() == '}' && !member_head(key)) return false;
          break;
        }
        if (!take(open_.back())) return false;
        open_.pop_back();
      }
    }
  }

  const char* p_;
  const char* end_;
  std::vector<char> open_;
};

}  // namespace selatan::json::detail
