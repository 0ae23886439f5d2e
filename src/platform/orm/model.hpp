// What the ORM knows of a persistent record: its table, its full name and its columns in order, built once from
// the record's description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/orm/naming.hpp"
#include "platform/record/describe.hpp"

namespace selatan::orm {

enum class Kind { Key, Integer, Text, Date, DateTime };

// The column kind of a scalar field of type V with these marks.
template <class V>
constexpr Kind kind_of(std::string_view marks) {
  if (record::has_mark(marks, "pk")) return Kind::Key;
  if constexpr (std::is_same_v<V, int64_t>) return Kind::Integer;
  else if constexpr (std::is_same_v<V, std::string>) return Kind::Text;
  else return record::has_mark(marks, "type(date)") ? Kind::Date : Kind::DateTime;
}

// The range of an integer column (Key and Integer, 32-bit in PostgreSQL: serial and integer).
inline constexpr int64_t key_minimum = 1, integer_minimum = -2147483648LL, integer_maximum = 2147483647;
// Whether the database or the ORM gives the column's values, never a write's body: the key and the time stamps.
constexpr bool given_by_store(Kind kind, std::string_view marks) {
  return kind == Kind::Key || record::has_mark(marks, "auto_now") || record::has_mark(marks, "auto_now_add");
}

struct Column {
  std::string field;       // "Full_name"
  std::string name;        // "full_name"
  Kind kind;
  std::string marks;
  std::string full_field;  // "selatan/models.Konsumens.Konsumen.Full_name"

  bool stamped() const { return record::has_mark(marks, "auto_now") || stamped_on_insert_only(); }
  bool stamped_on_insert_only() const { return record::has_mark(marks, "auto_now_add"); }
  const char* type() const;  // the PostgreSQL type of the column
};

struct ModelInfo {
  std::string table;
  std::string full_name;  // "selatan/models.Konsumens"
  std::vector<Column> columns;
  std::string key = "id";
};

// The record's table and columns; its full name is the module's path, a dot and the record's name (the name
// alone without a module: the statements of queries need none).
template <record::Persistent R>
ModelInfo model_info(std::string_view module = {}) {
  ModelInfo m;
  m.table = std::string(R::TableName());
  m.full_name = module.empty() ? std::string(R::Name()) : std::string(module) + "." + std::string(R::Name());
  R r{};
  record::for_each_scalar(r, [&](const record::Meta& meta, const auto& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    Column c;
    c.field = std::string(meta.name);
    c.name = column_name(meta.name);
    c.marks = std::string(meta.marks);
    c.kind = kind_of<V>(meta.marks);
    c.full_field = m.full_name + (meta.group.empty() ? "" : "." + std::string(meta.group)) + "." + c.field;
    m.columns.push_back(std::move(c));
  });
  return m;
}

}  // namespace selatan::orm
