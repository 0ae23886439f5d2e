// The maintenance command line: "orm syncdb", "orm sqlall", "orm indexes", "orm help", named by a first argument
// "orm".
#pragma once

#include <string>
#include <vector>

#include "platform/orm/database.hpp"
#include "platform/orm/model.hpp"

namespace selatan::orm {

// Whether the command line names a maintenance command.
bool names_command(const std::vector<std::string>& args);

// Answers the maintenance command the command line names and gives the process's exit status.
[[nodiscard]] int run_command(const std::vector<std::string>& args, Database& db,
                              const std::vector<ModelInfo>& models);

}  // namespace selatan::orm
