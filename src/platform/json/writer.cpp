// The JSON writer and its string escaping.
#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace selatan::json {
namespace {

// Bytes that leave the fast path: control bytes, the quote, the backslash, < > & and every non-ASCII byte.
constexpr bool needs_care(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

// Built at compile time from needs_care, this serves the byte-by-byte end of clean_prefix. The
// word test there spells out the same set by hand, so a byte added to needs_care must be added to
// both, or it would slip through unescaped inside a full word.
struct CareTable {
  bool v[256]{};
  constexpr CareTable() {
    for (int i = 0; i < 256; ++i) v[i] = needs_care(static_cast<unsigned char>(i));
  }
};
constexpr CareTable care;

// The length of the leading run of bytes that need no care, eight bytes at a time: a word is clean when none of
// its bytes has the high bit, is below 0x20 or equals one of " \\ < > &.
std::size_t clean_prefix(const char* s, std::size_t n) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Non-zero exactly when some byte of w is zero. The XOR with a repeated character turns each
  // equal byte into zero, so this also finds that character.
  auto has_zero = [](uint64_t w) { return (w - ones) & ~w & highs; };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    const uint64_t bad = (w & highs) | ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) |
                         has_zero(w ^ (ones * '\\')) | has_zero(w ^ (ones * '<')) |
                         has_zero(w ^ (ones * '>')) | has_zero(w ^ (ones * '&'));
    // The word only tells that a stop is somewhere in it; i stays at its start and the byte loop
    // below finds the exact place, as it also does for the last bytes short of a word.
    if (bad != 0) break;
  }
  while (i < n && !care.v[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void Writer::escape(std::string& out, std::string_view s) {
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    i += clean_prefix(s.data() + i, s.size() - i);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto [cp, n] = text::decode_utf8(s, i);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (n == 0) {
        out += "\\ufffd";
        // Only one byte is skipped, so the byte after a broken one is decoded afresh and a valid
        // character there survives.
        i += 1;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += text::lower_hex_digits[c >> 4];
        out += text::lower_hex_digits[c & 0xF];
    }
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
}

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // key() has already counted the member and written its comma, so its value adds neither. An
  // array element does both here, and a top-level value has no container to count in.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) newline(counts_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::integer(int64_t v) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  before_value();
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::string(std::string_view v) {
  before_value();
  out_ += '"';
  escape(out_, v);
  out_ += '"';
}

void Writer::time(const Time& t) {
  char text[rfc3339_max];
  // Formatting comes before before_value(), so a failing element leaves no stray comma and is not
  // counted.
  Result<std::size_t> n = format_rfc3339(text, t);
  if (!n) {
    if (!failure_) failure_ = n.failure();
    return;
  }
  before_value();
  out_ += '"';
  out_.append(text, *n);
  out_ += '"';
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::key(std::string_view k) {
  // Needs an open object, since back() on an empty stack is undefined.
  const bool first = counts_.back()++ == 0;
  // Keys are field names: plain ASCII that needs no escaping, checked rather than assumed. A plain key in the
  // compact form goes out in one append.
  const bool plain = clean_prefix(k.data(), k.size()) == k.size();
  // 60 key bytes plus the comma, two quotes and the colon fill the 64-byte buffer exactly.
  if (!indent_ && plain && k.size() <= 60) {
    char buf[64];
    char* p = buf;
    if (!first) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = '"';
    *p++ = ':';
    out_.append(buf, static_cast<std::size_t>(p - buf));
    after_key_ = true;
    return;
  }
  if (!first) out_ += ',';
  if (indent_) newline(counts_.size());
  out_ += '"';
  if (plain) out_.append(k);
  else escape(out_, k);
  out_ += indent_ ? "\": " : "\":";
  after_key_ = true;
}

void Writer::end_object() {
  // Read before the pop, which discards the count. Afterwards the stack size is the depth of the
  // enclosing level, where the closing brace belongs; an empty object stays {} even when indented.
  bool had_members = counts_.back() > 0;
  counts_.pop_back();
  if (indent_ && had_members) newline(counts_.size());
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::end_array() {
  bool had_elements = counts_.back() > 0;
  counts_.pop_back();
  if (indent_ && had_elements) newline(counts_.size());
  out_ += ']';
}

}  // namespace selatan::json
