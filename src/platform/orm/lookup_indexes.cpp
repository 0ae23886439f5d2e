// The lookup indexes' statements, and their making on a live database.
#include "platform/orm/lookup_indexes.hpp"

#include <set>

#include "platform/orm/record_statements.hpp"

namespace selatan::orm {
namespace {

// Turns the marks on model columns into index statements, then either lists them or runs them.
// Both paths start from lookup_indexes, so what is printed and what is made share the same order
// and text. Creation uses one connection and sends each statement by itself, because PostgreSQL
// refuses CONCURRENTLY inside a transaction block. A failed extension is remembered while the work
// goes on, whereas a failed index stops it.
constexpr std::string_view lookup_mark = "lookup";
constexpr std::string_view search_mark = "search";
constexpr std::string_view trigram_extension = "pg_trgm";

std::string extension_statement(const std::string& extension) {
  return "CREATE EXTENSION IF NOT EXISTS " + extension + ";";
}

// An empty method leaves out USING, which gives PostgreSQL's default B-tree and no extension. A
// method given here always comes with the trigram operator class, so it must be one that class
// supports.
LookupIndex index_of(const ModelInfo& m, const Column& c, std::string_view suffix, std::string_view method) {
  std::string name = m.table + "_" + c.name + std::string(suffix);
  std::string statement = "CREATE INDEX CONCURRENTLY IF NOT EXISTS " + quoted(name) + " ON " + quoted(m.table);
  if (method.empty()) return {name, statement + " (" + quoted(c.name) + ");", {}};
  return {name, statement + " USING " + std::string(method) + " (" + quoted(c.name) + " gin_trgm_ops);",
          std::string(trigram_extension)};
}

// Drops an index an interrupted build left invalid (IF NOT EXISTS would keep it), then makes the index.
Result<void> make_index(Connection& connection, const LookupIndex& index,
                        const std::function<void(std::string_view statement)>& running) {
  // to_regclass gives NULL for an unknown name, so a missing index yields no row and only an
  // existing invalid one yields "t". The name is passed quoted because to_regclass parses it as an
  // identifier and would fold capitals.
  Result<PgResult> state = connection.run("SELECT NOT indisvalid FROM pg_index WHERE indexrelid = to_regclass($1)",
                                          {Param{quoted(index.name)}});
  if (!state) return state.failure();
  if (state->rows() == 1 && state->value(0, 0) == "t") {
    const std::string drop = "DROP INDEX CONCURRENTLY IF EXISTS " + quoted(index.name) + ";";
    running(drop);
    if (Result<PgResult> dropped = connection.run(drop); !dropped) return dropped.failure();
  }
  // Sent for a valid index too, where IF NOT EXISTS makes it do nothing.
  running(index.statement);
  if (Result<PgResult> made = connection.run(index.statement); !made) return made.failure();
  return {};
}

}  // namespace

std::vector<LookupIndex> lookup_indexes(const std::vector<ModelInfo>& models) {
  std::vector<LookupIndex> indexes;
  for (const ModelInfo& m : models)
    for (const Column& c : m.columns) {
      if (record::has_mark(c.marks, lookup_mark)) indexes.push_back(index_of(m, c, "_idx", {}));
      // A column with both marks gets two indexes; the different suffixes keep their names apart.
      if (record::has_mark(c.marks, search_mark)) indexes.push_back(index_of(m, c, "_trgm_idx", "gin"));
    }
  return indexes;
}

std::vector<std::string> lookup_index_statements(const std::vector<ModelInfo>& models) {
  std::vector<std::string> statements;
  std::set<std::string> extensions;
  for (const LookupIndex& index : lookup_indexes(models)) {
    // insert reports true only the first time, so two search columns give three statements: the
    // extension, then both indexes.
    if (!index.extension.empty() && extensions.insert(index.extension).second)
      statements.push_back(extension_statement(index.extension));
    statements.push_back(index.statement);
  }
  return statements;
}

Result<void> create_lookup_indexes(const Database& db, const std::vector<ModelInfo>& models,
                                   const std::function<void(std::string_view statement)>& running) {
  return with_connection(db, [&](Connection& connection) -> Result<void> {
    std::set<std::string> made_extensions;
    std::string missing;  // the extensions that could not be made, with the database's text
    std::set<std::string> failed_extensions;
    for (const LookupIndex& index : lookup_indexes(models)) {
      if (!index.extension.empty()) {
        // The first failure is already in missing, so later indexes of that extension are skipped
        // without another attempt or message.
        if (failed_extensions.contains(index.extension)) continue;
        if (!made_extensions.contains(index.extension)) {
          const std::string statement = extension_statement(index.extension);
          running(statement);
          if (Result<PgResult> made = connection.run(statement); !made) {
            failed_extensions.insert(index.extension);
            if (!missing.empty()) missing += "\n    ";
            missing += "the extension " + index.extension +
                       " could not be made (it needs the CREATE privilege on the database), so the indexes that "
                       "need it were left out: " +
                       made.error();
            continue;
          }
          made_extensions.insert(index.extension);
        }
      }
      if (Result<void> made = make_index(connection, index, running); !made)
        return missing.empty() ? made : fail(missing + "\n    " + made.error());
    }
    // Reached with the other indexes made; the result is still a failure, so the caller learns
    // that some were left out.
    if (!missing.empty()) return fail(missing);
    return {};
  });
}

}  // namespace selatan::orm
