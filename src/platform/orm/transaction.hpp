// A transaction on one blocking connection: begun, the work run, then committed, or rolled back when the work
// fails, so that a pooled connection never goes back to its pool inside a transaction.
#pragma once

#include <utility>

#include "platform/orm/connection.hpp"
#include "platform/result/result.hpp"

namespace selatan::orm {

// Runs work(Connection&), which gives a Result, between BEGIN and COMMIT. A failed BEGIN, work or COMMIT gives
// its own text; after a failed work the transaction is rolled back (the connection is dropped by its pool when
// even that fails).
template <class Work>
auto in_transaction(Connection& c, Work&& work) -> decltype(work(c)) {
  if (Result<PgResult> begun = c.run("BEGIN"); !begun) return begun.failure();
  auto done = std::forward<Work>(work)(c);
  if (!done) {
    (void)c.run("ROLLBACK");
    return done;
  }
  if (Result<PgResult> committed = c.run("COMMIT"); !committed) {
    (void)c.run("ROLLBACK");
    return committed.failure();
  }
  return done;
}

}  // namespace selatan::orm
