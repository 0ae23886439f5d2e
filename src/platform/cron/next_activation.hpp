// When a schedule next fires: the first instant strictly after a reference, at a whole second, whose
// wall-clock time in the zone has second 0 and the schedule's minute, hour, day and month.
//
// Wall times that a zone's clock change skips or repeats:
// - A selected wall time that does not exist (clocks jump forward over it) fires once, at the instant
//   the jump happens (the first wall time after the gap); several selected times in one gap fire once.
// - A selected wall time that occurs twice (clocks fall back) fires at both occurrences when the hour
//   field is written starting with "*" (jobs that run every hour or every few hours keep their pace),
//   and only at its first occurrence otherwise (a job at a fixed hour runs once that night).
#pragma once

#include "platform/cron/schedule.hpp"

#include <chrono>
#include <optional>

namespace date {
class time_zone;
}

namespace selatan::cron {

// Searches up to five years of wall-clock days past the reference's day; nothing when no instant in that
// span matches (e.g. "0 0 30 2 *").
std::optional<std::chrono::sys_seconds> next_activation(const Schedule& schedule, const date::time_zone& zone,
                                                        std::chrono::system_clock::time_point after);

}  // namespace selatan::cron
