// A JSON text read whole into a tree, for the few documents the service reads as data rather than as a record
// (a signed token's header and claims, a key set): the strict grammar of the request bodies' scan, the whole text
// one value, objects whose keys are all distinct and found only by their exact text, nesting at most 32 deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace selatan::json {

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  Kind kind() const { return kind_; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_number() const { return kind_ == Kind::number; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  bool boolean() const { return boolean_; }
  // A number's value (as the nearest double); 0 for other kinds.
  double number() const { return number_; }
  // A string's value, escapes resolved and bytes that are not UTF-8 replaced by U+FFFD; empty for other kinds.
  const std::string& text() const { return text_; }
  // An array's elements, or an object's values in the order of its keys; empty for other kinds.
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::string>& keys() const { return keys_; }
  // The value of the object's member of exactly this key, or null when there is none (or this is no object).
  const Value* member(std::string_view key) const;

 private:
  friend class Reader;
  Kind kind_ = Kind::null;
  bool boolean_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<std::string> keys_;
  std::vector<Value> items_;
};

inline constexpr std::size_t max_document_depth = 32;

// The tree of the text, or why it is none: "not well-formed JSON at byte N", "the key \"k\" twice",
// "nested deeper than 32", "a number out of range at byte N".
Result<Value> parse_document(std::string_view text);

}  // namespace selatan::json
