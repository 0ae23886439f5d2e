// The statements of record queries and writes.
#include "platform/orm/record_statements.hpp"

#include "platform/text/ascii_case.hpp"

namespace selatan::orm {

// Builds SQL text from a ModelInfo's table, key and columns; apart from first_integer, which reads
// a result, nothing here touches a connection. Queries and writes share the quoting done here.
// Writes are composed with "?" marks and numbered by positional, so the column list must have the
// same order as the parameters pushed beside it. noting_statement then wraps a finished, already
// numbered write.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

namespace {

// A field by its exact name, then by its lower-cased name, then by its column name.
const Column* find_field(const ModelInfo& m, std::string_view field) {
  // Three full passes, so an exact name on a later column wins over a looser match on an earlier
  // one.
  for (const auto& c : m.columns)
    if (c.field == field) return &c;
  for (const auto& c : m.columns)
    if (text::to_ascii_lower(c.field) == field) return &c;
  for (const auto& c : m.columns)
    if (c.name == field) return &c;
  return nullptr;
}

}  // namespace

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

std::string table_statement(const ModelInfo& m, std::string_view field) {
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

std::string keys_above_statement(const ModelInfo& m) {
  const std::string key = "T0." + quoted(m.key);
  return "SELECT " + key + " AS key FROM " + quoted(m.table) + " T0 WHERE " + key + " > ? ORDER BY " + key;
}

std::string key_range_statement(const ModelInfo& m) {
  const std::string key = "T0." + quoted(m.key);
  // The empty field keeps table_statement from adding its own WHERE, so this one can follow. The
  // marks stay "?" here and still have to pass through positional.
  return table_statement(m, {}) + " WHERE " + key + " > ? AND " + key + " <= ? ORDER BY " + key;
}

std::string insert_statement(const ModelInfo& m, const std::vector<const Column*>& cols) {
  std::string names, marks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) names += ", ", marks += ", ";
    names += quoted(cols[i]->name);
    marks += "?";
  }
  return positional("INSERT INTO " + quoted(m.table) + " (" + names + ") VALUES (" + marks + ") RETURNING " +
                    quoted(m.key));
}

std::string update_statement(const ModelInfo& m, const std::vector<const Column*>& cols) {
  std::string sets;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) sets += ", ";
    sets += quoted(cols[i]->name) + " = ?";
  }
  // The key's mark comes last, as update_write pushes the key after the other values: with three
  // columns set, the key is $4.
  return positional("UPDATE " + quoted(m.table) + " SET " + sets + " WHERE " + quoted(m.key) + " = ?");
}

std::string key_sequence_statement(const ModelInfo& m) {
  return "SELECT setval(pg_get_serial_sequence('" + m.table + "', '" + m.key + "'), (SELECT MAX(" + quoted(m.key) +
         ") FROM " + quoted(m.table) + "));";
}

std::string noting_statement(const std::string& write_sql, const ModelInfo& written,
                             const std::vector<NoteColumns>& notes) {
  const std::string key = quoted(written.key);
  const std::string returning = " RETURNING " + key;
  std::string write = write_sql;
  // An insert already ends in this RETURNING, an update does not; a second one would be a syntax
  // error.
  if (write.size() < returning.size() || write.compare(write.size() - returning.size(), returning.size(), returning))
    write += returning;
  std::string sql = "WITH w AS (" + write + ")";
  for (std::size_t k = 0; k < notes.size(); ++k) {
    const NoteColumns& note = notes[k];
    std::string names, values;
    for (std::size_t i = 0; i < note.cols.size(); ++i) {
      if (i) names += ", ", values += ", ";
      names += quoted(note.cols[i]->name);
      // Notes continue the write's numbering: after a write with 3 parameters the first note
      // starts at $4.
      values += "$" + std::to_string(note.first_param + i);
    }
    // Selecting from w inserts one note per written row, so an update that matches no row stores
    // no note.
    sql += ", n" + (k ? std::to_string(k + 1) : std::string()) + " AS (INSERT INTO " + quoted(note.note->table) +
           " (" + names + ") SELECT " + values + " FROM w)";
  }
  return sql + " SELECT " + key + " FROM w";
}

int64_t first_integer(const PgResult& r) {
  int64_t n = 0;
  if (r.rows() > 0 && r.columns() > 0) {
    auto v = r.value(0, 0);
    // Text that is not a number leaves n at 0.
    std::from_chars(v.data(), v.data() + v.size(), n);
  }
  return n;
}

}  // namespace selatan::orm
