// What a date cell holds for a point in time.
#include "platform/xlsx/date_cell.hpp"

#include "platform/time/time.hpp"
#include "platform/xlsx/serial_day.hpp"

namespace selatan::xlsx {

DateCell date_cell(const Time& t) {
  if (auto serial = serial_day(t)) return *serial;
  Result<std::string> written = rfc3339(t);
  if (!written) return std::monostate{};
  return std::move(written).value();
}

}  // namespace selatan::xlsx
