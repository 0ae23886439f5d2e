// Points in time as serial day numbers of the spreadsheet's 1900 date system.
#pragma once

#include <optional>

namespace selatan {
struct Time;
}

namespace selatan::xlsx {

// The serial of t's wall-clock time in its own zone: days since 1899-12-31 00:00:00 with the time of day
// as fraction, plus one from 1900-03-01 00:00:00 on (the system counts a 29 February 1900). nullopt when
// that wall-clock time is on or before 1899-12-31 00:00:00, which the system cannot show as a date.
std::optional<double> serial_day(const Time& t);

}  // namespace selatan::xlsx
