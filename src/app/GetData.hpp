// The service's running life: the nightly schedule, started in the background, until a stop signal arrives.
#pragma once

#include <string>

#include "app/Email.hpp"

namespace date {
class time_zone;
}

namespace selatan::app {

// Schedules the nightly greeting in the zone, waits for SIGINT or SIGTERM, stops the scheduler (without waiting
// for a run in progress) and returns.
void GetData(const date::time_zone* zone, const std::string& schedule, const MailSettings& mail);

}  // namespace selatan::app
