// The start-up steps between the settings and serving: the records' registry, the database, the schema and the
// maintenance command line. Each step prints its own texts; main decides the exit status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/database.hpp"
#include "platform/orm/registry.hpp"
#include "platform/result/result.hpp"
#include "service/settings.hpp"

namespace selatan::service {

// The persistent records in the order of all schema work, their full names under "selatan/models". A
// registration the registry refuses fails with its text.
Result<orm::Registry> record_registry();

// Opens the database under the alias "default" and closes the registry. When the database cannot be reached,
// prints "must have one register DataBase alias named `default`" on stdout and the call stack on stderr, and
// gives nothing.
std::unique_ptr<orm::Database> open_database(const Settings& settings, orm::Registry& records);

// Brings the schema in line with the records, printing every statement; then answers the maintenance command
// line. The exit status when the command line asked for a command, nothing when the service goes on.
std::optional<int> prepare_schema(orm::Database& db, const orm::Registry& records,
                                  const std::vector<std::string>& args);

}  // namespace selatan::service
