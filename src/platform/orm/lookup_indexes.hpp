// The indexes that lookups by a field need: one for each column whose field carries the mark "lookup". They are
// never made at start-up (the schema statements hold none); the operator asks for them with "orm indexes", which
// prints the statements, and "orm indexes -apply", which runs them without locking out writes.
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
};

// In registry order, then column order.
std::vector<LookupIndex> lookup_indexes(const std::vector<ModelInfo>& models);

// Makes each index that is missing, one after another, each without a transaction (CONCURRENTLY: reads and writes
// of the table go on meanwhile). An index that an earlier, interrupted build left invalid is dropped and made
// again. Each statement is handed to `running` before it is sent; the first failure ends the work with the
// database's text.
Result<void> create_lookup_indexes(const Database& db, const std::vector<ModelInfo>& models,
                                   const std::function<void(std::string_view statement)>& running);

}  // namespace selatan::orm
