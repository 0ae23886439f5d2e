// The lookup indexes' statements, and their making on a live database.
#include "platform/orm/lookup_indexes.hpp"

#include "platform/orm/record_statements.hpp"

namespace selatan::orm {
namespace {

// Indexes are derived from the models' marks alone, as a list of names and statements that can be
// printed or run. Making them walks that list on one connection, asking the catalog about each
// index first, and stops at the first failure, so a repeated run passes over what is already
// built.
constexpr std::string_view lookup_mark = "lookup";

}  // namespace

std::vector<LookupIndex> lookup_indexes(const std::vector<ModelInfo>& models) {
  std::vector<LookupIndex> indexes;
  for (const ModelInfo& m : models)
    for (const Column& c : m.columns) {
      if (!record::has_mark(c.marks, lookup_mark)) continue;
      std::string name = m.table + "_" + c.name + "_idx";
      // PostgreSQL refuses CONCURRENTLY inside a transaction block, so each statement has to be
      // sent on its own.
      std::string statement = "CREATE INDEX CONCURRENTLY IF NOT EXISTS " + quoted(name) + " ON " + quoted(m.table) +
                              " (" + quoted(c.name) + ");";
      indexes.push_back({std::move(name), std::move(statement)});
    }
  return indexes;
}

Result<void> create_lookup_indexes(const Database& db, const std::vector<ModelInfo>& models,
                                   const std::function<void(std::string_view statement)>& running) {
  return with_connection(db, [&](Connection& connection) -> Result<void> {
    for (const LookupIndex& index : lookup_indexes(models)) {
      // A build that was interrupted leaves an invalid index behind, which IF NOT EXISTS would keep.
      Result<PgResult> state = connection.run("SELECT NOT indisvalid FROM pg_index WHERE indexrelid = to_regclass($1)",
                                              {Param{quoted(index.name)}});
      if (!state) return state.failure();
      // No row means that the index does not exist, "f" that it is valid, "t" that it must be
      // dropped first.
      if (state->rows() == 1 && state->value(0, 0) == "t") {
        const std::string drop = "DROP INDEX CONCURRENTLY IF EXISTS " + quoted(index.name) + ";";
        running(drop);
        if (Result<PgResult> dropped = connection.run(drop); !dropped) return dropped.failure();
      }
      // Also reached for a valid index, where IF NOT EXISTS makes the statement do nothing.
      running(index.statement);
      if (Result<PgResult> made = connection.run(index.statement); !made) return made.failure();
    }
    return {};
  });
}

}  // namespace selatan::orm
