// Points in time as serial day numbers of the spreadsheet's 1900 date system.
#include "platform/xlsx/serial_day.hpp"

#include "platform/time/time.hpp"

#include <cstdint>

namespace selatan::xlsx {

namespace {

using namespace std::chrono;

constexpr std::int64_t micros_per_day = 86'400'000'000;

constexpr std::int64_t micros_since_epoch(date::year_month_day day) {
  return duration_cast<microseconds>(date::sys_days{day}.time_since_epoch()).count();
}

constexpr std::int64_t system_start = micros_since_epoch(date::year{1899} / 12 / 31);
constexpr std::int64_t after_phantom_leap_day = micros_since_epoch(date::year{1900} / 3 / 1);

}  // namespace

std::optional<double> serial_day(const Time& t) {
  // 128 bits: no instant and offset the types can hold overflow here.
  __int128 wall = static_cast<__int128>(t.utc.time_since_epoch().count()) +
                  duration_cast<microseconds>(t.offset()).count();
  if (wall <= system_start) return std::nullopt;
  __int128 since = wall - system_start;
  auto days = static_cast<std::int64_t>(since / micros_per_day);
  auto rest = static_cast<std::int64_t>(since % micros_per_day);
  double serial = static_cast<double>(days) + static_cast<double>(rest) / static_cast<double>(micros_per_day);
  if (wall >= after_phantom_leap_day) serial += 1;
  return serial;
}

}  // namespace selatan::xlsx
