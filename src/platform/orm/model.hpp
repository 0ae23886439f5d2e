// What the ORM knows of a persistent record: its table, its full name and its columns in order, built once from
// the record's description.
#pragma once

#include <string>
#include <vector>

#include "platform/orm/naming.hpp"
#include "platform/record/describe.hpp"

namespace selatan::orm {

enum class Kind { Key, Integer, Text, Date, DateTime };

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
    if (record::has_mark(meta.marks, "pk")) c.kind = Kind::Key;
    else if constexpr (std::is_same_v<V, int64_t>) c.kind = Kind::Integer;
    else if constexpr (std::is_same_v<V, std::string>) c.kind = Kind::Text;
    else c.kind = record::has_mark(meta.marks, "type(date)") ? Kind::Date : Kind::DateTime;
    c.full_field = m.full_name + (meta.group.empty() ? "" : "." + std::string(meta.group)) + "." + c.field;
    m.columns.push_back(std::move(c));
  });
  return m;
}

}  // namespace selatan::orm
