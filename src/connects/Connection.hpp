// The start-up wiring: the debug line, the CORS filter, the database alias "default", schema synchronisation and
// the maintenance command line (which ends the process when the first argument is "orm").
#pragma once

#include <string>
#include <vector>

#include "connects/Settings.hpp"
#include "platform/web/app.hpp"

namespace selatan::connects {

void Connects(const Settings& settings, const std::vector<std::string>& args, web::App& app);

}  // namespace selatan::connects
