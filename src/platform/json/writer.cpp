// The JSON writer and its string escaping.
#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>

namespace selatan::json {
namespace {

// Bytes that leave the fast path: control bytes, the quote, the backslash, < > & and every non-ASCII byte.
constexpr bool needs_care(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

struct CareTable {
  bool v[256]{};
  constexpr CareTable() {
    for (int i = 0; i < 256; ++i) v[i] = needs_care(static_cast<unsigned char>(i));
  }
};
constexpr CareTable care;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid (overlong, surrogate, beyond U+10FFFF).
std::size_t utf8_length(std::string_view s, std::size_t i, uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

constexpr char hex[] = "0123456789abcdef";

}  // namespace

void Writer::escape(std::string& out, std::string_view s) {
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!care.v[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      std::size_t n = utf8_length(s, i, cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (n == 0) {
        out += "\\ufffd";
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
        out += hex[c >> 4];
        out += hex[c & 0xF];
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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  before_value();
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
  // Format first so that a value that cannot be written leaves the output untouched.
  char text[rfc3339_max];
  std::size_t n = format_rfc3339(text, t);
  before_value();
  out_ += '"';
  out_.append(text, n);
  out_ += '"';
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::key(std::string_view k) {
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) newline(counts_.size());
  out_ += '"';
  // Keys are field names: plain ASCII that needs no escaping, checked rather than assumed.
  bool plain = true;
  for (char c : k) plain &= !care.v[static_cast<unsigned char>(c)];
  if (plain) out_.append(k);
  else escape(out_, k);
  out_ += indent_ ? "\": " : "\":";
  after_key_ = true;
}

void Writer::end_object() {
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
