// The blocking read of a record's table, for work that runs on a thread of its own (the nightly job): the
// records layer's statement and row mapping over one pooled connection.
#pragma once

#include <utility>

#include "platform/orm/database.hpp"
#include "platform/orm/record_statements.hpp"
#include "platform/orm/row_mapper.hpp"
#include "platform/result/result.hpp"

namespace selatan::orm {

// Every row of the record's table, each handed to on_record(const R&) as it arrives, none of them kept: one
// record takes row after row. A failure comes back as a failed Result with the database client's text; what
// on_record throws goes on to the caller, and the connection stays usable.
template <record::Persistent R, class F>
Result<void> each_record(const Database& db, F&& on_record) {
  return each_record<R>(db, every_row_statement<R>(), {}, std::forward<F>(on_record));
}

// The same for the rows of one of the record's statements (record_statements.hpp) with its parameters.
template <record::Persistent R, class F>
Result<void> each_record(const Database& db, const std::string& sql, const Params& params, F&& on_record) {
  RecordFeed<R, F> feed(db.zone, on_record);
  Result<void> read = caught([&] { db.pool->acquire()->each_row(sql, params, feed); });
  if (read && feed.failure()) return *feed.failure();
  return read;
}

}  // namespace selatan::orm
