// Schema and add-column statements, byte for byte.
#include "platform/orm/schema.hpp"

namespace selatan::orm {

// Turns model descriptions into PostgreSQL schema text. The column kind picks the type and the
// default clause, which the create and add-column statements join with quoted names. Blanks and
// line breaks are part of the result, since the synchronisation prints the same text it runs.
const char* Column::type() const {
  switch (kind) {
    case Kind::Key: return "serial";
    case Kind::Integer: return "integer";
    case Kind::Text: return "text";
    case Kind::Date: return "date";
    case Kind::DateTime: return "timestamp with time zone";
  }
  return "";
}

namespace {

// The default clause: it begins and ends with a blank; none for a date or timestamp column.
const char* default_clause(const Column& c) {
  if (c.kind == Kind::Integer) return " DEFAULT 0 ";
  if (c.kind == Kind::Text) return " DEFAULT '' ";
  return "";
}

// An integer column gives "integer NOT NULL DEFAULT 0 ", and the trailing blank stays before the
// comma or line feed that follows.
std::string definition(const Column& c) { return std::string(c.type()) + " NOT NULL" + default_clause(c); }

}  // namespace

std::string create_table_statement(const ModelInfo& m) {
  // The header lines start with "--", so they are SQL comments and can be sent along with the
  // statement.
  const std::string rule = "-- " + std::string(50, '-');
  std::string s = rule + "\n--  Table Structure for `" + m.full_name + "`\n" + rule + "\n";
  s += "CREATE TABLE IF NOT EXISTS \"" + m.table + "\" (\n";
  for (std::size_t i = 0; i < m.columns.size(); ++i) {
    const Column& c = m.columns[i];
    if (i) s += ",\n";
    s += "    \"" + c.name + "\" ";
    // The key bypasses definition() because it needs PRIMARY KEY and takes its default from
    // serial.
    s += c.kind == Kind::Key ? "serial NOT NULL PRIMARY KEY" : definition(c);
  }
  s += "\n);";
  return s;
}

std::string add_column_statement(const ModelInfo& m, const Column& c) {
  // The blank after NOT NULL meets the clause's own, giving "NOT NULL  DEFAULT 0 " with two
  // blanks.
  return "ALTER TABLE \"" + m.table + "\" ADD COLUMN \"" + c.name + "\" " + c.type() + " NOT NULL " +
         default_clause(c);
}

std::string all_statements(const std::vector<ModelInfo>& models) {
  std::string out;
  for (std::size_t i = 0; i < models.size(); ++i) {
    // Each statement ends without a line feed, so two here make one empty line; an empty list
    // yields a lone line feed.
    if (i) out += "\n\n";
    out += create_table_statement(models[i]);
  }
  return out + "\n";
}

}  // namespace selatan::orm
