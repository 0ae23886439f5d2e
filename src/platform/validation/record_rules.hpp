// The request rules as marks on a record's fields: "required" (Required, on a text or an integer) and "email"
// (Email, on a text). A check tests the marked fields of a decoded record, the rules of one field in that order,
// keeps every failure as Validation does, and reports the first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/record/describe.hpp"
#include "platform/validation/validation.hpp"

namespace selatan::validation {

inline constexpr std::string_view required_mark = "required";
inline constexpr std::string_view email_mark = "email";

constexpr bool has_rule_mark(std::string_view marks) {
  return record::has_mark(marks, required_mark) || record::has_mark(marks, email_mark);
}

// Tests the rules that the field's marks name: Required, then Email.
template <class V>
void test_marked_rules(Validation& v, const record::Meta& field, const V& value) {
  if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, std::string>) {
    if (record::has_mark(field.marks, required_mark)) v.required(value, field.name);
  }
  if constexpr (std::is_same_v<V, std::string>) {
    if (record::has_mark(field.marks, email_mark)) v.email(value, field.name);
  }
}

// True when every rule mark of R sits on a field its rule applies to.
template <record::Described R>
constexpr bool rule_marks_fit() {
  bool fit = true;
  record::for_each_scalar_type<R>([&](const record::Meta& field, auto type) {
    using V = typename decltype(type)::type;
    constexpr bool text = std::is_same_v<V, std::string>;
    if (record::has_mark(field.marks, required_mark) && !text && !std::is_same_v<V, int64_t>) fit = false;
    if (record::has_mark(field.marks, email_mark) && !text) fit = false;
  });
  return fit;
}

// The number of fields of R called `name` that carry a rule mark; every field of R when `name` is empty.
template <record::Described R>
constexpr std::size_t marked_fields(std::string_view name = {}) {
  std::size_t n = 0;
  record::for_each_scalar_type<R>([&](const record::Meta& field, auto) {
    n += has_rule_mark(field.marks) && (name.empty() || field.name == name);
  });
  return n;
}

// True when the order names every field of R that carries a rule mark, each once, and nothing else.
template <record::Described R, std::size_t N>
constexpr bool names_each_marked_field_once(const std::array<std::string_view, N>& order) {
  if (marked_fields<R>() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (order[i].empty() || marked_fields<R>(order[i]) != 1) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (order[j] == order[i]) return false;
  }
  return true;
}

// The check result of a record: the rules of its marked fields, in the order of its description.
template <record::Described R>
Result<void> check_marked_fields(const R& r) {
  static_assert(rule_marks_fit<R>(), "a rule mark sits on a field its rule does not apply to");
  Validation v;
  record::for_each_scalar(r,
                          [&](const record::Meta& field, const auto& value) { test_marked_rules(v, field, value); });
  return v.result();
}

// The same with the marked fields taken in the order given, for a check whose order is not the description's.
template <const auto& order, record::Described R>
Result<void> check_marked_fields_in_order(const R& r) {
  static_assert(rule_marks_fit<R>(), "a rule mark sits on a field its rule does not apply to");
  static_assert(names_each_marked_field_once<R>(order), "the order must name every marked field once");
  Validation v;
  for (std::string_view name : order)
    record::visit_scalar(r, name,
                         [&](const record::Meta& field, const auto& value) { test_marked_rules(v, field, value); });
  return v.result();
}

}  // namespace selatan::validation
