// Statements of the ORM handle.
#include "platform/orm/ormer.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

namespace selatan::orm {

// Each write borrows one pooled connection for the whole call, so an insert with an explicit key
// runs its sequence statement on the same connection, after the row is in.
int64_t Ormer::insert_row(const ModelInfo& m, const RecordWrite& w) {
  auto conn = db_->pool->acquire();
  int64_t id = first_integer(conn->exec(w.sql, w.params));
  if (w.explicit_key) conn->exec(key_sequence_statement(m));
  return id;
}

int64_t Ormer::update_row(const RecordWrite& w) {
  auto conn = db_->pool->acquire();
  auto r = conn->exec(w.sql, w.params);
  // libpq gives the count as text; an empty one leaves count at 0.
  const char* n = PQcmdTuples(r.get());
  int64_t count = 0;
  std::from_chars(n, n + std::strlen(n), count);
  return count;
}

}  // namespace selatan::orm
