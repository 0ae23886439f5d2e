// Request-body decoding: one strict scan of the whole body (RFC 8259 grammar, any nesting depth, no recursion)
// that notes, per field, the last value that field accepts; the fields are set only when the scan reaches the
// end of a well-formed body.
#include "platform/json/decode.hpp"

#include <charconv>
#include <cstring>
#include <vector>

#include "platform/json/case_fold.hpp"
#include "platform/json/scanner.hpp"
#include "platform/text/ascii_case.hpp"
#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace selatan::json::detail {
namespace {

// The field a key selects: the one of that exact name, else the first equal to it under simple case folding.
int select(std::string_view key, std::span<const Target> targets) {
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (targets[i].name == key) return static_cast<int>(i);
  if (key.empty()) return -1;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::string_view name = targets[i].name;
    // Two ASCII first letters that differ even in lower case settle it at once.
    if (!name.empty() && (static_cast<unsigned char>(name[0] | key[0]) < 0x80) &&
        text::ascii_lower(name[0]) != text::ascii_lower(key[0]))
      continue;
    if (equal_fold(name, key)) return static_cast<int>(i);
  }
  return -1;
}

// The value a field will receive once the whole body proves well-formed.
struct Pending {
  bool set = false;
  int64_t integer = 0;
  RawString text;
  Time time;
};

// Notes what the field takes from the value; false when the value ends decoding (a point-in-time field given
// anything but null or an RFC 3339 string).
bool note(const Target& target, const RawValue& v, Pending& pending, std::string& scratch) {
  if (std::holds_alternative<int64_t*>(target.value)) {
    if (v.kind != RawValue::integer) return true;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.number.data(), v.number.data() + v.number.size(), n);
    if (ec == std::errc() && end == v.number.data() + v.number.size()) {
      pending.integer = n;
      pending.set = true;
    }
    return true;
  }
  if (std::holds_alternative<std::string*>(target.value)) {
    if (v.kind == RawValue::string) {
      pending.text = v.str;
      pending.set = true;
    }
    return true;
  }
  if (v.kind == RawValue::null) return true;
  if (v.kind != RawValue::string) return false;
  string_value(v.str, scratch);
  auto t = parse_rfc3339(scratch);
  if (!t) return false;
  pending.time = *t;
  pending.set = true;
  return true;
}

void apply(const Target& target, const Pending& pending) {
  if (!pending.set) return;
  if (auto* i = std::get_if<int64_t*>(&target.value)) {
    **i = pending.integer;
  } else if (auto* s = std::get_if<std::string*>(&target.value)) {
    string_value(pending.text, **s);
  } else {
    *std::get<Time*>(target.value) = pending.time;
  }
}

}  // namespace

void decode_into(std::string_view body, std::span<const Target> targets) {
  Scanner scan(body);
  scan.skip_space();
  if (!scan.take('{')) return;  // malformed, or a value that is not an object: nothing is set either way

  std::vector<Pending> pending(targets.size());
  std::string scratch;
  bool stopped = false;
  RawString key;
  RawValue value;
  scan.skip_space();
  if (!scan.take('}')) {
    for (;;) {
      if (!scan.member_head(key)) return;
      int field = -1;
      if (!stopped) {
        std::string_view name = key.text;
        if (!key.plain) {
          string_value(key, scratch);
          name = scratch;
        }
        field = select(name, targets);
      }
      if (!scan.value(value)) return;
      if (field >= 0) stopped = !note(targets[field], value, pending[field], scratch);
      scan.skip_space();
      if (scan.take(',')) {
        scan.skip_space();
        continue;
      }
      if (scan.take('}')) break;
      return;
    }
  }
  scan.skip_space();
  if (!scan.at_end()) return;

  for (std::size_t i = 0; i < targets.size(); ++i) apply(targets[i], pending[i]);
}

}  // namespace selatan::json::detail
