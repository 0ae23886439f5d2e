// JSON of a described record: an object whose keys are the field names in declaration order, the fields of an
// embedded group in the group's place, a nested record as an object, a list as an array; no field left out.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/record/describe.hpp"

namespace selatan::json {

template <class T>
void write(Writer& w, const T& value);
template <class T>
void write(Writer& w, const std::optional<T>& value);

namespace detail {

template <record::Described R>
void write_members(Writer& w, const R& r) {
  record::for_each_entry(r, [&](const auto& e, const auto& member) {
    using E = std::remove_cvref_t<decltype(e)>;
    if constexpr (record::is_group<E>::value) {
      write_members(w, member);
    } else {
      w.key(e.name);
      write(w, member);
    }
  });
}

}  // namespace detail

template <class T>
void write(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, int64_t>) {
    w.integer(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.time(value);
  } else if constexpr (record::Described<T>) {
    w.begin_object();
    detail::write_members(w, value);
    w.end_object();
  } else {
    // A list: an array in list order. Once the first element is written its size tells roughly how much the
    // whole array needs, so a long list reserves once.
    w.begin_array();
    std::size_t count = 0, start = w.size();
    for (const auto& item : value) {
      write(w, item);
      if (++count == 1 && value.size() > 16) w.reserve(w.size() + (w.size() - start + 1) * (value.size() - 1) * 9 / 8);
    }
    w.end_array();
  }
}

// A list that was never made is null.
template <class T>
void write(Writer& w, const std::optional<T>& value) {
  if (value) write(w, *value);
  else w.null();
}

// A described record whose fields are all lists, each list written from its source as the elements arrive, so
// that no list is held whole: source(emit) calls emit(element) for every element of its list, the sources in
// the order of the fields. The same text as the record with those lists in it. Returns whether every list had
// at least one element.
template <record::Described R, class... Sources>
bool write_lists(Writer& w, Sources&... sources) {
  constexpr auto entries = R::fields();
  static_assert(std::tuple_size_v<decltype(entries)> == sizeof...(Sources), "one source per list");
  bool every_list_holds = true;
  auto write_list = [&](const auto& entry, auto& source) {
    using List = std::remove_cvref_t<decltype(std::declval<R&>().*(entry.member))>;
    std::size_t count = 0;
    w.key(entry.name);
    w.begin_array();
    source([&](const typename List::value_type& element) {
      write(w, element);
      ++count;
    });
    w.end_array();
    every_list_holds &= count > 0;
  };
  w.begin_object();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (write_list(std::get<I>(entries), sources), ...);
  }(std::index_sequence_for<Sources...>{});
  w.end_object();
  return every_list_holds;
}

// The encoded text of a value; fails when a point in time cannot be written.
template <class T>
Result<std::string> encode(const T& value, bool indent = false) {
  std::string out;
  Writer w(out, indent);
  write(w, value);
  if (w.failure()) return *w.failure();
  return out;
}

}  // namespace selatan::json
