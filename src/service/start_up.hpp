// The start-up chain between the settings and serving: the records' registry, the database "default", the schema
// brought in line with the records, the maintenance command line, then the service with its routes, served.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/result/result.hpp"
#include "service/running.hpp"
#include "service/settings.hpp"

namespace selatan::service {

// A maintenance command ("orm …") that ran instead of the service, with the process's exit status.
struct CommandRan {
  int status;
};

using Started = std::variant<std::unique_ptr<Running>, CommandRan>;

// Starts the service, or runs the maintenance command that `args` name. Each step prints its own report lines
// (the schema statements, the database's ping on stdout); a step that fails ends the chain with the text for
// stderr, which the process then ends on with exit status 2. settings must outlive the service.
Result<Started> start(const Settings& settings, const std::vector<std::string>& args);

}  // namespace selatan::service
