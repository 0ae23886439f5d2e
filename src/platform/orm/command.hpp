// The maintenance command line: "orm syncdb", "orm sqlall", "orm help". When the first argument is "orm" it
// answers the command and ends the process; otherwise it returns at once.
#pragma once

#include <string>
#include <vector>

namespace selatan::orm {

void run_command_line(const std::vector<std::string>& args);

}  // namespace selatan::orm
