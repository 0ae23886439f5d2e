// A point in time: an instant (microseconds, the database's precision) and the offset from UTC it is shown at,
// taken from its zone at that instant. The zero value, year 1 January 1 00:00:00 UTC, stands for "not set".
#pragma once

#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace selatan {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

struct Time {
  static constexpr Micros zero_instant = Micros{date::sys_days{date::year{1} / 1 / 1}};

  Micros utc = zero_instant;
  int32_t offset_seconds = 0;  // 0 is UTC

  static Time in_zone(Micros instant, const date::time_zone* z);
  static Time with_offset(Micros instant, std::chrono::seconds offset) {
    return Time{instant, static_cast<int32_t>(offset.count())};
  }
  static Time now_local();

  bool is_zero() const { return utc == zero_instant; }
  std::chrono::seconds offset() const { return std::chrono::seconds(offset_seconds); }
  friend bool operator==(const Time& a, const Time& b) { return a.utc == b.utc; }
};

// RFC 3339 with the fraction only as far as it has non-zero digits and "Z" for a zero offset, into a buffer of
// at least rfc3339_max bytes; gives the length written. Fails with "Time.MarshalJSON: year outside of range
// [0,9999]" for years outside 0..9999, writing nothing.
inline constexpr std::size_t rfc3339_max = 40;
Result<std::size_t> format_rfc3339(char* buf, const Time& t);
// The same as a string.
Result<std::string> rfc3339(const Time& t);

// Reads an RFC 3339 date-time ("2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)").
std::optional<Time> parse_rfc3339(std::string_view text);

// Reads a calendar date "YYYY-MM-DD" (a day that exists, nothing around it) as its midnight UTC.
std::optional<Time> parse_date(std::string_view text);

// The offsets of one zone for many instants, remembering the last period so neighbouring instants cost nothing.
class ZoneOffsets {
 public:
  explicit ZoneOffsets(const date::time_zone* zone) : zone_(zone) {}
  Time at(Micros instant);

 private:
  const date::time_zone* zone_;
  date::sys_seconds begin_{}, end_{};
  int32_t offset_ = 0;
};

// The process's local zone (TZ when set, else the host's), and a zone of the host's database by name.
const date::time_zone* local_zone();
Result<const date::time_zone*> find_zone(std::string_view name);

}  // namespace selatan
