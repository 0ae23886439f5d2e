// What a date cell holds for a point in time.
#pragma once

#include <string>
#include <variant>

namespace selatan {
struct Time;
}

namespace selatan::xlsx {

// The serial day number of t's wall-clock time (serial_day), shown with the date format; for a wall-clock
// time on or before 1899-12-31 00:00:00, which the date system cannot show, the RFC 3339 text of t as an inline
// text without number format; nothing (monostate) when t has no RFC 3339 text (a year outside 0..9999).
using DateCell = std::variant<std::monostate, double, std::string>;
DateCell date_cell(const Time& t);

}  // namespace selatan::xlsx
