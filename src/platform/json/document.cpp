// Reading a document into its tree, by the request bodies' scanner; containers by recursion, bounded in depth.
#include "platform/json/document.hpp"

#include <charconv>

#include "platform/json/scanner.hpp"

namespace selatan::json {

// A linear search that relies on keys_ and items_ growing in step: keys_[i] names items_[i]. The
// pointer is into items_, so it lasts only as long as this Value stays unchanged.
const Value* Value::member(std::string_view key) const {
  if (kind_ != Kind::object) return nullptr;
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return &items_[i];
  return nullptr;
}

// Recursive descent over one Scanner: value() hands containers to object() and array(), which call
// it back one level deeper. False unwinds every level, and document() turns it into the message.
// Value's friend declaration names this class in this namespace, so it cannot move into an unnamed
// one.
class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), scan_(text) {}

  Result<Value> document() {
    Value v;
    scan_.skip_space();
    // why_ is set only when a rule beyond the grammar refuses the text; empty means the scanner
    // stopped, and its position goes into the message.
    if (!value(v, 1)) return fail(why_.empty() ? malformed() : why_);
    scan_.skip_space();
    // A second value or stray text fails here: "{} x" is refused at byte 3.
    if (!scan_.at_end()) return fail(malformed());
    return v;
  }

 private:
  std::string malformed() const {
    return "not well-formed JSON at byte " + std::to_string(scan_.at() - begin_);
  }

  bool value(Value& out, std::size_t depth) {
    const char c = scan_.next();
    if (c == '{' || c == '[') {
      // The top value has depth 1, so 32 nested arrays pass and the 33rd is refused before
      // recursing.
      if (depth > max_document_depth) {
        why_ = "nested deeper than " + std::to_string(max_document_depth);
        return false;
      }
      return c == '{' ? object(out, depth) : array(out, depth);
    }
    detail::RawValue raw;
    const char* start = scan_.at();
    if (!scan_.value(raw)) return false;
    switch (raw.kind) {
      case detail::RawValue::string:
        out.kind_ = Value::Kind::string;
        detail::string_value(raw.str, out.text_);
        return true;
      case detail::RawValue::null:
        out.kind_ = Value::Kind::null;
        return true;
      case detail::RawValue::integer:
      case detail::RawValue::other_number: {
        out.kind_ = Value::Kind::number;
        const auto [end, ec] = std::from_chars(raw.number.data(), raw.number.data() + raw.number.size(), out.number_);
        // A well-formed number can still exceed a double, such as 1e999.
        if (ec != std::errc() || end != raw.number.data() + raw.number.size()) {
          why_ = "a number out of range at byte " + std::to_string(start - begin_);
          return false;
        }
        return true;
      }
      case detail::RawValue::other:
        out.kind_ = Value::Kind::boolean;
        // The scanner has already accepted the literal, so its first letter tells true from false.
        out.boolean_ = c == 't';
        return true;
    }
    return false;
  }

  bool object(Value& out, std::size_t depth) {
    out.kind_ = Value::Kind::object;
    (void)scan_.take('{');
    scan_.skip_space();
    if (scan_.take('}')) return true;
    detail::RawString raw;
    std::string key;
    for (;;) {
      if (!scan_.member_head(raw)) return false;
      detail::string_value(raw, key);
      if (out.member(key)) {
        why_ = "the key \"" + key + "\" twice";
        return false;
      }
      out.keys_.push_back(key);
      out.items_.emplace_back();
      // The reference stays valid during the recursion, which appends only to the child's own
      // lists.
      if (!value(out.items_.back(), depth + 1)) return false;
      scan_.skip_space();
      if (scan_.take('}')) return true;
      if (!scan_.take(',')) return false;
      scan_.skip_space();
    }
  }

  bool array(Value& out, std::size_t depth) {
    out.kind_ = Value::Kind::array;
    (void)scan_.take('[');
    scan_.skip_space();
    if (scan_.take(']')) return true;
    for (;;) {
      out.items_.emplace_back();
      // After a comma control returns here, not to the check for ']', so "[1,]" fails.
      if (!value(out.items_.back(), depth + 1)) return false;
      scan_.skip_space();
      if (scan_.take(']')) return true;
      if (!scan_.take(',')) return false;
      scan_.skip_space();
    }
  }

  const char* begin_;
  detail::Scanner scan_;
  std::string why_;
};

Result<Value> parse_document(std::string_view text) { return Reader(text).document(); }

}  // namespace selatan::json
