// The start-up wiring: the debug line, the database alias "default", schema synchronisation and the maintenance
// command line (which ends the process when the first argument is "orm").
#pragma once

#include <string>
#include <vector>

#include "connects/Settings.hpp"

namespace selatan::connects {

void Connects(const Settings& settings, const std::vector<std::string>& args);

}  // namespace selatan::connects
