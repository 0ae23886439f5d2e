// The maintenance command line: "orm syncdb", "orm sqlall", "orm help". When the first argument is "orm" it
// answers the command and gives the process's exit status; otherwise it gives nothing and does nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/orm/database.hpp"
#include "platform/orm/model.hpp"

namespace selatan::orm {

[[nodiscard]] std::optional<int> run_command_line(const std::vector<std::string>& args, Database& db,
                                                  const std::vector<ModelInfo>& models);

}  // namespace selatan::orm
