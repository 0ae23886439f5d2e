// The one description of a record's fields. A record is a plain struct with a static `fields()` that lists its
// members in order: scalar fields (integer, text, point in time) with their marks, embedded groups whose fields
// stand in the group's place, and nested records. Schema, statements, row mapping, JSON and request decoding all
// walk this description, and so do the request checks, by the rule marks `required` and `email` (see
// platform/validation/record_rules.hpp); adding a field is one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/time/time.hpp"

namespace selatan::record {

// A scalar member: int64_t, std::string or Time.
template <class R, class M>
struct Field {
  using Member = M;
  std::string_view name;
  M R::*member;
  std::string_view marks;
};

// An embedded group: its own fields take its place; the group itself has no column and no JSON member.
template <class R, class G>
struct Group {
  using Member = G;
  std::string_view name;
  G R::*member;
};

// A member that is itself a record: a JSON object of its own; its fields are flattened for row mapping.
template <class R, class N>
struct Nested {
  using Member = N;
  std::string_view name;
  N R::*member;
};

// A member that is a list of records: a JSON array.
template <class R, class L>
struct List {
  std::string_view name;
  L R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, std::string_view marks = {}) {
  return {name, member, marks};
}
template <class R, class G>
constexpr Group<R, G> group(std::string_view name, G R::*member) {
  return {name, member};
}
template <class R, class N>
constexpr Nested<R, N> nested(std::string_view name, N R::*member) {
  return {name, member};
}
template <class R, class L>
constexpr List<R, L> list(std::string_view name, L R::*member) {
  return {name, member};
}

template <class E> struct is_field : std::false_type {};
template <class R, class M> struct is_field<Field<R, M>> : std::true_type {};
template <class E> struct is_group : std::false_type {};
template <class R, class G> struct is_group<Group<R, G>> : std::true_type {};
template <class E> struct is_nested : std::false_type {};
template <class R, class N> struct is_nested<Nested<R, N>> : std::true_type {};
template <class E> struct is_list : std::false_type {};
template <class R, class L> struct is_list<List<R, L>> : std::true_type {};

template <class R>
concept Described = requires { R::fields(); };

// A persistent record names its table.
template <class R>
concept Persistent = Described<R> && requires { { R::TableName() } -> std::convertible_to<std::string_view>; };

// Calls f(entry, member) for each entry of the description, in order.
template <Described R, class F>
constexpr void for_each_entry(R& r, F&& f) {
  std::apply([&](const auto&... e) { (f(e, r.*(e.member)), ...); }, std::remove_const_t<R>::fields());
}

// Where a scalar sits: its own name and marks, and the group it came from (empty at top level).
struct Meta {
  std::string_view name;
  std::string_view marks;
  std::string_view group;
};

// Calls f(meta, value) for every scalar field, groups and nested records flattened in place, in order.
template <Described R, class F>
constexpr void for_each_scalar(R& r, F&& f, std::string_view group_name = {}) {
  for_each_entry(r, [&](const auto& e, auto& member) {
    using E = std::remove_cvref_t<decltype(e)>;
    if constexpr (is_field<E>::value) {
      f(Meta{e.name, e.marks, group_name}, member);
    } else if constexpr (is_group<E>::value || is_nested<E>::value) {
      for_each_scalar(member, f, e.name);
    }
  });
}

// Calls f(meta, value) for the scalar field of that name, found as for_each_scalar walks; nothing when none has it.
template <Described R, class F>
constexpr void visit_scalar(R& r, std::string_view name, F&& f) {
  for_each_scalar(r, [&](const Meta& meta, auto& value) {
    if (meta.name == name) f(meta, value);
  });
}

// Calls f(meta, std::type_identity<V>{}) for every scalar field of R, V its type, in the order of for_each_scalar.
// It needs no record, so it also runs while the program is compiled.
template <Described R, class F>
constexpr void for_each_scalar_type(F&& f, std::string_view group_name = {}) {
  std::apply(
      [&](const auto&... entry) {
        (
            [&](const auto& e) {
              using E = std::remove_cvref_t<decltype(e)>;
              if constexpr (is_field<E>::value) {
                f(Meta{e.name, e.marks, group_name}, std::type_identity<typename E::Member>{});
              } else if constexpr (is_group<E>::value || is_nested<E>::value) {
                for_each_scalar_type<typename E::Member>(f, e.name);
              }
            }(entry),
            ...);
      },
      R::fields());
}

// True when R has a scalar field of that name; lets a list of field names be checked when it is compiled.
template <Described R>
constexpr bool has_scalar(std::string_view name) {
  bool found = false;
  for_each_scalar_type<R>([&](const Meta& meta, auto) { found = found || meta.name == name; });
  return found;
}

// The number of scalar fields once groups and nested records are flattened.
template <Described R>
constexpr std::size_t scalar_count() {
  std::size_t n = 0;
  R r{};
  for_each_scalar(r, [&](const Meta&, auto&) { ++n; });
  return n;
}

// True when a mark list such as "auto;pk;index" holds the mark.
constexpr bool has_mark(std::string_view marks, std::string_view mark) {
  while (!marks.empty()) {
    auto end = marks.find(';');
    auto piece = marks.substr(0, end);
    if (piece == mark) return true;
    if (end == std::string_view::npos) break;
    marks.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace selatan::record
