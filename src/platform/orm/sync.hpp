// Bootstrap of the ORM and schema synchronisation: create missing tables, add missing columns, report each step.
#pragma once

#include <optional>
#include <string>

namespace selatan::orm {

// Closes the record registry. Without an alias named "default" it prints "must have one register DataBase alias
// named `default`", writes the call stack to stderr and ends the process with exit status 2.
void bootstrap();

struct SyncOptions {
  bool force = false;    // drop the tables first
  bool verbose = false;  // print every statement executed
  // Start-up form: the first error ends the synchronisation and is returned unprinted. Command form: every error
  // is printed as four blanks and its text, and the work goes on.
  bool keep_going = false;
};

std::optional<std::string> sync_db(const std::string& alias, const SyncOptions& options);

}  // namespace selatan::orm
