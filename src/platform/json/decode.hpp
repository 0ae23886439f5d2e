// Request bodies into described records, by the service's lenient rules: the whole body must be well-formed JSON
// with an object on top, or nothing is set; a key picks the field of that exact name, else the first field equal
// to it without regard to letter case; unknown keys are skipped; the later of two equal keys wins; a value of the
// wrong kind leaves its field alone, except at a point-in-time field, where it ends decoding at once. Nothing is
// ever reported: the record as decoded is the outcome.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/record/describe.hpp"

namespace selatan::json {

namespace detail {

// One field a body can fill: its key and the value it sets.
struct Target {
  std::string_view name;
  std::variant<int64_t*, std::string*, Time*> value;
};

// Decodes the body into the targets, listed in the record's key order.
void decode_into(std::string_view body, std::span<const Target> targets);

template <class R>
constexpr std::size_t target_count();

// Scalars count once, groups with their own fields; nested records and lists take no part in request bodies.
template <class E>
struct TargetsOf : std::integral_constant<std::size_t, 0> {};
template <class R, class M>
struct TargetsOf<record::Field<R, M>> : std::integral_constant<std::size_t, 1> {};
template <class R, class G>
struct TargetsOf<record::Group<R, G>> : std::integral_constant<std::size_t, target_count<G>()> {};

template <class R>
constexpr std::size_t target_count() {
  using Entries = decltype(R::fields());
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + TargetsOf<std::tuple_element_t<I, Entries>>::value);
  }(std::make_index_sequence<std::tuple_size_v<Entries>>{});
}

template <record::Described R>
void collect_targets(R& r, Target*& out) {
  record::for_each_entry(r, [&](const auto& e, auto& member) {
    using E = std::remove_cvref_t<decltype(e)>;
    if constexpr (record::is_field<E>::value) {
      using M = std::remove_cvref_t<decltype(member)>;
      static_assert(std::is_same_v<M, int64_t> || std::is_same_v<M, std::string> || std::is_same_v<M, Time>,
                    "a decoded field is an integer, a text or a point in time");
      *out++ = Target{e.name, &member};
    } else if constexpr (record::is_group<E>::value) {
      collect_targets(member, out);
    }
  });
}

}  // namespace detail

// Decodes a request body (up to the size the server admits) into the record. Fields the body does not set keep
// the values they had; a fresh record therefore keeps its zero values.
template <record::Described R>
void decode(std::string_view body, R& record) {
  std::array<detail::Target, detail::target_count<R>()> targets;
  detail::Target* out = targets.data();
  detail::collect_targets(record, out);
  detail::decode_into(body, targets);
}

}  // namespace selatan::json
