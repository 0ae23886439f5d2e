// Every record of a table through the nightly job's blocking read, kept, for the benchmarks' baselines and
// figures.
#pragma once

#include <stdexcept>
#include <vector>

#include "platform/orm/each_record.hpp"

namespace selatan::bench {

// Throws with the read's failure text.
template <record::Persistent R>
std::vector<R> all_records(const orm::Database& db) {
  std::vector<R> rows;
  Result<void> read = orm::each_record<R>(db, [&](const R& r) { rows.push_back(r); });
  if (!read) throw std::runtime_error(read.error());
  return rows;
}

}  // namespace selatan::bench
