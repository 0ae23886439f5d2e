// Points in time as RFC 3339 text, both ways.
#include "platform/time/time.hpp"

#include <gtest/gtest.h>

using namespace selatan;
using namespace std::chrono;

namespace {
// Checks RFC 3339 writing and parsing, and plain calendar dates, against fixed examples. This
// helper builds the UTC instant that the tests hand to a zone or offset or expect back from the
// parser.
Micros at(int y, unsigned m, unsigned d, hours h = {}, minutes mi = {}, microseconds us = {}) {
  return Micros{date::sys_days{date::year{y} / m / d}} + h + mi + us;
}
}  // namespace

TEST(Rfc3339, WritesTheZoneOffsetAndOnlyTheNeededFraction) {
  auto* jakarta = find_zone("Asia/Jakarta").value();
  auto* newyork = find_zone("America/New_York").value();
  ASSERT_TRUE(jakarta && newyork);
  EXPECT_EQ(rfc3339(Time{}).value(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(Time::in_zone(at(1990, 5, 17), jakarta)).value(), "1990-05-17T07:00:00+07:00");
  // The sign in Etc zone names is reversed: GMT+5 lies five hours behind UTC, so midnight becomes
  // 19:00 the day before.
  EXPECT_EQ(rfc3339(Time::in_zone(at(1990, 5, 17), find_zone("Etc/GMT+5").value())).value(), "1990-05-16T19:00:00-05:00");
  EXPECT_EQ(rfc3339(Time::in_zone(at(2024, 1, 15, 12h), newyork)).value(), "2024-01-15T07:00:00-05:00");
  // The same zone gives -05:00 in January and -04:00 in July, so the offset must come from the
  // instant, not from the zone alone.
  EXPECT_EQ(rfc3339(Time::in_zone(at(2024, 7, 15, 12h), newyork)).value(), "2024-07-15T08:00:00-04:00");
  // 120000 microseconds are .120000, written as .12 without the trailing zeros.
  EXPECT_EQ(rfc3339(Time::with_offset(at(2024, 7, 15, 0h, 0min, 120000us), seconds{0})).value(), "2024-07-15T00:00:00.12Z");
  EXPECT_EQ(rfc3339(Time::with_offset(at(2024, 7, 15, 0h, 0min, 1us), seconds{0})).value(), "2024-07-15T00:00:00.000001Z");
  // Both parts of the offset are negative: 00:00 less 9:30 is 14:30 on the previous day.
  EXPECT_EQ(rfc3339(Time::with_offset(at(2024, 7, 15), -(hours{9} + minutes{30}))).value(), "2024-07-14T14:30:00-09:30");
  EXPECT_FALSE(rfc3339(Time::with_offset(at(-1, 12, 31), seconds{0})));
}

TEST(Rfc3339, ReadsOnlyWellFormedText) {
  auto t = parse_rfc3339("2024-07-15T08:00:00.5-04:00");
  ASSERT_TRUE(t);
  // 08:00:00.5 at -04:00 is 12:00:00.5 in UTC; the next check shows that the offset is kept too.
  EXPECT_EQ(t->utc, at(2024, 7, 15, 12h, 0min, 500000us));
  EXPECT_EQ(rfc3339(*t).value(), "2024-07-15T08:00:00.5-04:00");
  EXPECT_EQ(parse_rfc3339("2024-07-15T08:00:00Z")->utc, at(2024, 7, 15, 8h));
  for (const char* bad : {"", "2024-07-15", "2024-07-15 08:00:00Z", "2024-02-30T00:00:00Z", "2024-07-15T24:00:00Z",
                          "2024-07-15T08:00:00", "2024-07-15T08:00:00+0700", "2024-07-15T08:00:00Zx",
                          "2024-07-15T08:00:00.Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(CalendarDate, ReadsExistingDaysAsMidnightUtc) {
  EXPECT_EQ(rfc3339(*parse_date("1990-05-17")).value(), "1990-05-17T00:00:00Z");
  EXPECT_TRUE(parse_date("2024-02-29"));
  // Covers a day and a month that do not exist, another field order, a missing leading zero, and
  // blanks at either end, which are not trimmed.
  for (const char* bad : {"1990-02-30", "17/05/1990", "1990-5-17", " 1990-05-17", "1990-05-17 ", "1990-13-01", ""})
    EXPECT_FALSE(parse_date(bad)) << bad;
}
