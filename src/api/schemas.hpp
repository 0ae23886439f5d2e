// JSON Schemas (OpenAPI 3.0) of described records, walked from their one description: the members a record's JSON
// has (group fields in the group's place, nested records as objects, lists as arrays) and, for request bodies,
// the fields marked `required`.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/orm/model.hpp"
#include "platform/record/describe.hpp"

namespace selatan::api {

// {"type": type} with its "format" when one is given.
inline void type_schema(json::Writer& w, std::string_view type, std::string_view format = {}) {
  w.begin_object();
  w.key("type");
  w.string(type);
  if (!format.empty()) {
    w.key("format");
    w.string(format);
  }
  w.end_object();
}

// The schema of a scalar field with these marks: an integer in its column's range, a time stamp as a date-time
// text, and readOnly where the store gives the values (the key, the time stamps).
template <class V>
void write_scalar_schema(json::Writer& w, std::string_view marks) {
  const orm::Kind kind = orm::kind_of<V>(marks);
  w.begin_object();
  w.key("type");
  if constexpr (std::is_same_v<V, Time>) {
    w.string("string");
    w.key("format");
    w.string("date-time");
  } else if constexpr (std::is_same_v<V, std::string>) {
    w.string("string");
  } else {
    static_assert(std::is_same_v<V, int64_t>, "a field of a type the description has no schema for");
    w.string("integer");
    w.key("format");
    w.string("int32");
    w.key("minimum");
    w.integer(kind == orm::Kind::Key ? orm::key_minimum : orm::integer_minimum);
    w.key("maximum");
    w.integer(orm::integer_maximum);
  }
  if (orm::given_by_store(kind, marks)) {
    w.key("readOnly");
    w.boolean(true);
  }
  w.end_object();
}

template <record::Described R>
void write_schema(json::Writer& w, bool with_required, bool nullable = false);

namespace detail {

template <class L>
struct element_of;
template <class T>
struct element_of<std::vector<T>> {
  using type = T;
};

// The properties of R's JSON object, groups flattened in place; the required names are gathered.
template <record::Described R>
void write_properties(json::Writer& w, std::vector<std::string_view>& required) {
  std::apply(
      [&](const auto&... entry) {
        (
            [&](const auto& e) {
              using E = std::remove_cvref_t<decltype(e)>;
              if constexpr (record::is_field<E>::value) {
                w.key(e.name);
                write_scalar_schema<typename E::Member>(w, e.marks);
                if (record::has_mark(e.marks, "required")) required.push_back(e.name);
              } else if constexpr (record::is_group<E>::value) {
                write_properties<typename E::Member>(w, required);
              } else if constexpr (record::is_nested<E>::value) {
                w.key(e.name);
                write_schema<typename E::Member>(w, false);
              } else {
                using L = std::remove_cvref_t<decltype(std::declval<R&>().*(e.member))>;
                w.key(e.name);
                w.begin_object();
                w.key("type");
                w.string("array");
                w.key("items");
                write_schema<typename element_of<L>::type>(w, false);
                w.end_object();
              }
            }(entry),
            ...);
      },
      R::fields());
}

}  // namespace detail

// The object schema of R; with_required lists its `required` fields.
template <record::Described R>
void write_schema(json::Writer& w, bool with_required, bool nullable) {
  std::vector<std::string_view> required;
  w.begin_object();
  w.key("type");
  w.string("object");
  if (nullable) {
    w.key("nullable");
    w.boolean(true);
  }
  w.key("properties");
  w.begin_object();
  detail::write_properties<R>(w, required);
  w.end_object();
  if (with_required && !required.empty()) {
    w.key("required");
    w.begin_array();
    for (auto name : required) w.string(name);
    w.end_array();
  }
  w.end_object();
}

}  // namespace selatan::api
