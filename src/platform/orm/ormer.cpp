// Statements of the ORM handle.
#include "platform/orm/ormer.hpp"

#include <libpq-fe.h>

#include <charconv>

#include "platform/text/ascii_case.hpp"

namespace selatan::orm {

std::string positional(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  for (char c : sql) {
    if (c == '?') out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

namespace {

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A field by its exact name, then by its lower-cased name, then by its column name.
const Column* find_field(const ModelInfo& m, std::string_view field) {
  for (const auto& c : m.columns)
    if (c.field == field) return &c;
  for (const auto& c : m.columns)
    if (text::to_ascii_lower(c.field) == field) return &c;
  for (const auto& c : m.columns)
    if (c.name == field) return &c;
  return nullptr;
}

}  // namespace

PgResult Ormer::run(const std::string& sql, const Params& params, bool binary) {
  auto conn = db_->pool->acquire();
  return conn->exec(sql, params, binary);
}

std::string Ormer::table_statement(const ModelInfo& m, std::string_view field) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < m.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += "T0." + quoted(m.columns[i].name);
  }
  sql += " FROM " + quoted(m.table) + " T0";
  if (!field.empty()) {
    const Column* found = find_field(m, field);
    if (!found) throw Error("wrong field/column name `" + std::string(field) + "`");
    sql += " WHERE T0." + quoted(found->name) + " = $1";
  }
  return sql;
}

int64_t Ormer::insert_row(const ModelInfo& m, const std::vector<const Column*>& cols, const Params& params,
                          bool explicit_key) {
  std::string names, marks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) names += ", ", marks += ", ";
    names += quoted(cols[i]->name);
    marks += "?";
  }
  std::string sql = "INSERT INTO " + quoted(m.table) + " (" + names + ") VALUES (" + marks + ") RETURNING " +
                    quoted(m.key);
  auto conn = db_->pool->acquire();
  auto r = conn->exec(positional(sql), params);
  int64_t id = 0;
  if (r.rows() > 0) {
    auto v = r.value(0, 0);
    std::from_chars(v.data(), v.data() + v.size(), id);
  }
  if (explicit_key) {
    conn->exec("SELECT setval(pg_get_serial_sequence('" + m.table + "', '" + m.key + "'), (SELECT MAX(" +
               quoted(m.key) + ") FROM " + quoted(m.table) + "));");
  }
  return id;
}

int64_t Ormer::update_row(const ModelInfo& m, const std::vector<const Column*>& cols, const Params& params) {
  std::string sets;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) sets += ", ";
    sets += quoted(cols[i]->name) + " = ?";
  }
  std::string sql = "UPDATE " + quoted(m.table) + " SET " + sets + " WHERE " + quoted(m.key) + " = ?";
  auto r = run(positional(sql), params, false);
  const char* n = PQcmdTuples(r.get());
  int64_t count = 0;
  std::from_chars(n, n + std::strlen(n), count);
  return count;
}

}  // namespace selatan::orm
