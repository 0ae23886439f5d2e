// The indexes that lookups by a field need: a B-tree for each column whose field carries the mark "lookup" (found
// by its whole value), and a trigram index (GIN, pg_trgm's gin_trgm_ops) for each column whose field carries the
// mark "search" (found by a part of its text, with like or ilike). They are never made at start-up (the schema
// statements hold none); the operator asks for them with "orm indexes", which prints the statements, and
// "orm indexes -apply", which runs them without locking out writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/database.hpp"
#include "platform/orm/model.hpp"
#include "platform/result/result.hpp"

namespace selatan::orm {

struct LookupIndex {
  std::string name;       // "transaksis_id_konsumen_idx"
  std::string statement;  // CREATE INDEX CONCURRENTLY IF NOT EXISTS ... ;
  std::string extension;  // the PostgreSQL extension the index's operator class comes from, or empty
};

// In registry order, then column order.
std::vector<LookupIndex> lookup_indexes(const std::vector<ModelInfo>& models);

// Every statement the indexes need, in the order they are run: each index's, preceded by the making of its
// extension before the first index that needs it.
std::vector<std::string> lookup_index_statements(const std::vector<ModelInfo>& models);

// Makes each index that is missing, one after another, each without a transaction (CONCURRENTLY: reads and writes
// of the table go on meanwhile), and each extension an index needs first (CREATE EXTENSION IF NOT EXISTS: pg_trgm
// is a trusted extension, which a user with the CREATE privilege on the database may make). An index that an
// earlier, interrupted build left invalid is dropped and made again. Each statement is handed to `running` before
// it is sent. An extension that cannot be made leaves out the indexes that need it, the others are made, and the
// work ends with a failure naming the extension and the database's text; any other failure ends the work at once
// with the database's text (after the extension's, when one could not be made before it).
Result<void> create_lookup_indexes(const Database& db, const std::vector<ModelInfo>& models,
                                   const std::function<void(std::string_view statement)>& running);

}  // namespace selatan::orm
