// The next activation of a schedule in a zone, from a reference instant.
#include "platform/cron/next_activation.hpp"

#include "platform/cron/instants.hpp"

#include <gtest/gtest.h>

namespace selatan::cron {
namespace {

using testing::instant;
using testing::wall;

struct Case {
  const char* zone;
  const char* schedule;
  const char* reference;
  const char* expected;  // nullptr: nothing within five years
};

void check(const Case& c) {
  SCOPED_TRACE(std::string(c.zone) + " \"" + c.schedule + "\" after " + c.reference);
  const date::time_zone* zone = date::locate_zone(c.zone);
  auto schedule = Schedule::parse(c.schedule);
  ASSERT_TRUE(schedule.ok()) << schedule.error();
  auto next = next_activation(*schedule, *zone, instant(c.reference));
  if (!c.expected) {
    EXPECT_FALSE(next.has_value()) << wall(*next, zone);
    return;
  }
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, instant(c.expected)) << "got " << wall(*next, zone);
}

TEST(NextActivation, NightlyAtNineInJakarta) {
  const Case cases[] = {
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-06 20:59:59.500 +0700", "2024-05-06 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-06 20:59:59.999 +0700", "2024-05-06 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-06 21:00:00.000 +0700", "2024-05-07 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-06 21:00:00.500 +0700", "2024-05-07 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-06 23:30:00.000 +0700", "2024-05-07 21:00:00.000 +0700"},
      // The zone decides, not the host: 21:00 in Jakarta is 14:00 UTC.
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-06 13:59:59.500 +0000", "2024-05-06 14:00:00.000 +0000"},
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-06 14:00:00.000 +0000", "2024-05-07 14:00:00.000 +0000"},
      {"UTC", "0 21 * * 1-7", "2024-05-06 14:00:00.000 +0000", "2024-05-06 21:00:00.000 +0000"},
      // Saturday 21:00 to Sunday 21:00, then Sunday to Monday, across a month and a year.
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-11 21:00:00.000 +0700", "2024-05-12 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-12 21:00:00.000 +0700", "2024-05-13 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-05-31 21:00:00.000 +0700", "2024-06-01 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 1-7", "2024-12-31 21:00:00.000 +0700", "2025-01-01 21:00:00.000 +0700"},
  };
  for (const auto& c : cases) check(c);
}

TEST(NextActivation, SundayAsZeroOrSeven) {
  // 2024-05-08 is a Wednesday, 2024-05-11 a Saturday, 2024-05-12 a Sunday.
  const Case cases[] = {
      {"Asia/Jakarta", "0 21 * * 0", "2024-05-08 12:00:00.000 +0700", "2024-05-12 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 7", "2024-05-08 12:00:00.000 +0700", "2024-05-12 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 0-7", "2024-05-11 21:00:00.000 +0700", "2024-05-12 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 1-6", "2024-05-11 21:00:00.000 +0700", "2024-05-13 21:00:00.000 +0700"},
      {"Asia/Jakarta", "0 21 * * 5-7", "2024-05-12 21:00:00.000 +0700", "2024-05-17 21:00:00.000 +0700"},
  };
  for (const auto& c : cases) check(c);
}

TEST(NextActivation, RangesListsAndSteps) {
  const Case cases[] = {
      {"UTC", "0 9-17 * * *", "2024-05-06 08:30:00.000 +0000", "2024-05-06 09:00:00.000 +0000"},
      {"UTC", "0 9-17 * * *", "2024-05-06 12:00:00.000 +0000", "2024-05-06 13:00:00.000 +0000"},
      {"UTC", "0 9-17 * * *", "2024-05-06 17:00:00.000 +0000", "2024-05-07 09:00:00.000 +0000"},
      {"UTC", "0,30 8,20 * * *", "2024-05-06 08:10:00.000 +0000", "2024-05-06 08:30:00.000 +0000"},
      {"UTC", "0,30 8,20 * * *", "2024-05-06 08:30:00.000 +0000", "2024-05-06 20:00:00.000 +0000"},
      {"UTC", "0,30 8,20 * * *", "2024-05-06 20:45:00.000 +0000", "2024-05-07 08:00:00.000 +0000"},
      {"UTC", "*/15 * * * *", "2024-05-06 10:16:00.000 +0000", "2024-05-06 10:30:00.000 +0000"},
      {"UTC", "*/15 * * * *", "2024-05-06 23:59:00.000 +0000", "2024-05-07 00:00:00.000 +0000"},
      {"UTC", "10-50/20 * * * *", "2024-05-06 10:50:00.000 +0000", "2024-05-06 11:10:00.000 +0000"},
      {"UTC", "0 1-23/6 * * *", "2024-05-06 07:00:00.000 +0000", "2024-05-06 13:00:00.000 +0000"},
      {"UTC", "0 0 1 */3 *", "2024-02-15 00:00:00.000 +0000", "2024-04-01 00:00:00.000 +0000"},
      {"UTC", "59 23 31 12 *", "2024-12-31 23:59:00.000 +0000", "2025-12-31 23:59:00.000 +0000"},
      {"UTC", "* * * * *", "2024-05-06 10:16:59.999 +0000", "2024-05-06 10:17:00.000 +0000"},
      {"UTC", "* * * * *", "2024-05-06 10:17:00.000 +0000", "2024-05-06 10:18:00.000 +0000"},
  };
  for (const auto& c : cases) check(c);
}

TEST(NextActivation, DayOfMonthAndDayOfWeek) {
  // October 2024: the 1st is a Tuesday; Fridays are the 4th, 11th, 18th; the 13th is a Sunday.
  const Case cases[] = {
      // Neither field starred: either one is enough.
      {"UTC", "0 0 13 * 5", "2024-10-05 00:00:00.000 +0000", "2024-10-11 00:00:00.000 +0000"},
      {"UTC", "0 0 13 * 5", "2024-10-12 00:00:00.000 +0000", "2024-10-13 00:00:00.000 +0000"},
      {"UTC", "0 0 1-31/2 * 5", "2024-10-01 12:00:00.000 +0000", "2024-10-03 00:00:00.000 +0000"},
      // A field written with a star: both must match (odd days that are Fridays).
      {"UTC", "0 0 */2 * 5", "2024-10-01 12:00:00.000 +0000", "2024-10-11 00:00:00.000 +0000"},
      {"UTC", "0 0 13 * *", "2024-10-05 00:00:00.000 +0000", "2024-10-13 00:00:00.000 +0000"},
      {"UTC", "0 0 * * 5", "2024-10-05 00:00:00.000 +0000", "2024-10-11 00:00:00.000 +0000"},
  };
  for (const auto& c : cases) check(c);
}

TEST(NextActivation, LeapDaysAndTheFiveYearLimit) {
  const Case cases[] = {
      {"Asia/Jakarta", "0 12 29 2 *", "2025-01-01 00:00:00.000 +0700", "2028-02-29 12:00:00.000 +0700"},
      {"Asia/Jakarta", "0 12 29 2 *", "2024-02-29 12:00:00.000 +0700", "2028-02-29 12:00:00.000 +0700"},
      {"Asia/Jakarta", "0 12 29 2 *", "2095-03-01 00:00:00.000 +0700", "2096-02-29 12:00:00.000 +0700"},
      // 2100 is no leap year: the next 29 February after 2096 is in 2104, beyond five years.
      {"Asia/Jakarta", "0 12 29 2 *", "2096-03-01 00:00:00.000 +0700", nullptr},
      {"Asia/Jakarta", "0 0 30 2 *", "2024-05-06 00:00:00.000 +0700", nullptr},
      {"Asia/Jakarta", "0 0 31 4,6,9,11 *", "2024-05-06 00:00:00.000 +0700", nullptr},
      {"America/New_York", "0 0 30 2 *", "2024-05-06 00:00:00.000 +0000", nullptr},
  };
  for (const auto& c : cases) check(c);
}

TEST(NextActivation, WallTimesSkippedByAClockChangeFireAtTheChange) {
  // New York, 2024-03-10: at 02:00 EST the clocks jump to 03:00 EDT (07:00 UTC).
  const Case cases[] = {
      {"America/New_York", "30 2 * * *", "2024-03-10 00:00:00.000 -0500", "2024-03-10 03:00:00.000 -0400"},
      {"America/New_York", "30 2 * * *", "2024-03-10 03:00:00.000 -0400", "2024-03-11 02:30:00.000 -0400"},
      // From the last second before the change, the skipped time still lies ahead.
      {"America/New_York", "30 2 * * *", "2024-03-10 01:59:59.000 -0500", "2024-03-10 03:00:00.000 -0400"},
      {"America/New_York", "30 2 * * *", "2024-03-10 01:59:59.500 -0500", "2024-03-10 03:00:00.000 -0400"},
      // Apia skipped 30 December 2011 whole: its midnight fired at the change, from any time of the 29th.
      {"Pacific/Apia", "0 0 30 12 *", "2011-12-29 23:59:59.000 -1000", "2011-12-31 00:00:00.000 +1400"},
      {"Pacific/Apia", "0 0 30 12 *", "2011-12-29 12:00:00.000 -1000", "2011-12-31 00:00:00.000 +1400"},
      // Several selected times in the gap fire once.
      {"America/New_York", "*/10 2 * * *", "2024-03-10 01:55:00.000 -0500", "2024-03-10 03:00:00.000 -0400"},
      {"America/New_York", "*/10 2 * * *", "2024-03-10 03:00:00.000 -0400", "2024-03-11 02:00:00.000 -0400"},
      {"America/New_York", "*/30 * * * *", "2024-03-10 01:45:00.000 -0500", "2024-03-10 03:00:00.000 -0400"},
      {"America/New_York", "*/30 * * * *", "2024-03-10 03:00:00.000 -0400", "2024-03-10 03:30:00.000 -0400"},
      {"America/New_York", "0 21 * * *", "2024-03-09 21:00:00.000 -0500", "2024-03-10 21:00:00.000 -0400"},
  };
  for (const auto& c : cases) check(c);
}

TEST(NextActivation, RepeatedWallTimesFireTwiceOnlyForAStarredHour) {
  // New York, 2024-11-03: at 02:00 EDT the clocks fall back to 01:00 EST (06:00 UTC).
  const Case cases[] = {
      {"America/New_York", "30 1 * * *", "2024-11-03 00:00:00.000 -0400", "2024-11-03 01:30:00.000 -0400"},
      {"America/New_York", "30 1 * * *", "2024-11-03 01:30:00.000 -0400", "2024-11-04 01:30:00.000 -0500"},
      {"America/New_York", "30 1 * * *", "2024-11-03 01:10:00.000 -0500", "2024-11-04 01:30:00.000 -0500"},
      {"America/New_York", "30 * * * *", "2024-11-03 01:30:00.000 -0400", "2024-11-03 01:30:00.000 -0500"},
      {"America/New_York", "30 * * * *", "2024-11-03 01:30:00.000 -0500", "2024-11-03 02:30:00.000 -0500"},
      {"America/New_York", "0 * * * *", "2024-11-03 01:30:00.000 -0400", "2024-11-03 01:00:00.000 -0500"},
      {"America/New_York", "0 21 * * *", "2024-11-02 21:00:00.000 -0400", "2024-11-03 21:00:00.000 -0500"},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace selatan::cron
