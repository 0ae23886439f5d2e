// The database the actions read and write, set by main before serving; a failed call becomes orm::Error, which
// the actions answer with "Error".
#pragma once

#include "platform/orm/database.hpp"
#include "platform/orm/error.hpp"
#include "platform/result/result.hpp"

namespace selatan::controllers {

inline orm::Database*& database_slot() {
  static orm::Database* db = nullptr;
  return db;
}
inline void SetDatabase(orm::Database& db) { database_slot() = &db; }
inline orm::Database& Db() { return *database_slot(); }

template <class T>
T must(Result<T> r) {
  if (!r) throw orm::Error(r.error());
  return std::move(r).value();
}
inline void must(Result<void> r) {
  if (!r) throw orm::Error(r.error());
}

}  // namespace selatan::controllers
