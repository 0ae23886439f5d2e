// Schema synchronisation: create missing tables, add missing columns, report each step on stdout.
#pragma once

#include <vector>

#include "platform/orm/database.hpp"
#include "platform/orm/model.hpp"
#include "platform/result/result.hpp"

namespace selatan::orm {

struct SyncOptions {
  bool force = false;    // drop the tables first
  bool verbose = false;  // print every statement executed
  // Start-up form: the first error ends the synchronisation and is returned unprinted. Command form: every error
  // is printed as four blanks and its text, and the work goes on.
  bool keep_going = false;
};

// The records' tables, in their order, under the schema lock (schema_lock.hpp): of processes that start on one
// database at the same moment, each reports what it finds once the lock is its own, so each change is made once.
Result<void> sync_db(Database& db, const std::vector<ModelInfo>& models, const SyncOptions& options);

}  // namespace selatan::orm
