// Reading schedule texts: the faults named in the error text, the accepted forms, the day rule.
#include "platform/cron/schedule.hpp"

#include <gtest/gtest.h>

namespace selatan::cron {
namespace {

// Checks cron schedule texts from both ends: the texts that Schedule::parse must refuse, with the
// exact message, and what a parsed schedule answers for minutes, hours, months and days. The value
// tests sweep a field's full range, so one match too many fails just like one missing. The day
// tests pass day of month and weekday as two independent numbers, so no real date is needed to try
// a combination.
struct BadSchedule {
  const char* text;
  const char* error;
};

TEST(ScheduleParse, NamesTheScheduleAndTheFault) {
  // The range cases sit next to the limits: months 0 and 13 are refused around 1-12. Day-of-week
  // allows 7, yet "7-1" runs backwards, because 7 does not turn into 0 inside a range. The hour
  // 99999999999 does not fit in 32 bits and must still be quoted whole, not wrapped.
  const BadSchedule cases[] = {
      {"0 25 * * *", R"(bad schedule "0 25 * * *": hour 25 is out of range 0-23)"},
      {"60 21 * * *", R"(bad schedule "60 21 * * *": minute 60 is out of range 0-59)"},
      {"0 21 0 * *", R"(bad schedule "0 21 0 * *": day-of-month 0 is out of range 1-31)"},
      {"0 21 32 * *", R"(bad schedule "0 21 32 * *": day-of-month 32 is out of range 1-31)"},
      {"0 21 * 0 *", R"(bad schedule "0 21 * 0 *": month 0 is out of range 1-12)"},
      {"0 21 * 13 *", R"(bad schedule "0 21 * 13 *": month 13 is out of range 1-12)"},
      {"0 21 * * 8", R"(bad schedule "0 21 * * 8": day-of-week 8 is out of range 0-7)"},
      {"0 21 * * 1-9", R"(bad schedule "0 21 * * 1-9": day-of-week 9 is out of range 0-7)"},
      {"0 99999999999 * * *", R"(bad schedule "0 99999999999 * * *": hour 99999999999 is out of range 0-23)"},
      {"0 21 * * 7-1", R"(bad schedule "0 21 * * 7-1": day-of-week range 7-1 runs backwards)"},
      {"0 21 * *", R"(bad schedule "0 21 * *": expected 5 fields (minute hour day-of-month month day-of-week), found 4)"},
      {"0 21 * * 1-7 x",
       R"(bad schedule "0 21 * * 1-7 x": expected 5 fields (minute hour day-of-month month day-of-week), found 6)"},
      {"", R"(bad schedule "": expected 5 fields (minute hour day-of-month month day-of-week), found 0)"},
      {"   ", R"(bad schedule "   ": expected 5 fields (minute hour day-of-month month day-of-week), found 0)"},
      {"x 21 * * *", R"(bad schedule "x 21 * * *": minute "x" is not "*", a number or a range a-b)"},
      {"0 -1 * * *", R"(bad schedule "0 -1 * * *": hour "-1" is not "*", a number or a range a-b)"},
      {"0 21-x * * *", R"(bad schedule "0 21-x * * *": hour "21-x" is not "*", a number or a range a-b)"},
      {"0 1-2-3 * * *", R"(bad schedule "0 1-2-3 * * *": hour "1-2-3" is not "*", a number or a range a-b)"},
      {"0 21 * * Mon", R"(bad schedule "0 21 * * Mon": day-of-week "Mon" is not "*", a number or a range a-b)"},
      {"*/0 * * * *", R"(bad schedule "*/0 * * * *": minute step 0 must be between 1 and 59)"},
      {"0 */24 * * *", R"(bad schedule "0 */24 * * *": hour step 24 must be between 1 and 23)"},
      {"*/x * * * *", R"(bad schedule "*/x * * * *": minute step "x" is not a number)"},
      {"*/ * * * *", R"(bad schedule "*/ * * * *": minute step "" is not a number)"},
      {"5/2 * * * *", R"(bad schedule "5/2 * * * *": minute step in "5/2" needs "*" or a range a-b before the "/")"},
      {"1,,2 * * * *", R"(bad schedule "1,,2 * * * *": minute list "1,,2" has an empty item)"},
      {"0 21 1, * *", R"(bad schedule "0 21 1, * *": day-of-month list "1," has an empty item)"},
  };
  for (const auto& c : cases) {
    // Every case shares the assertions below, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    auto refused = Schedule::parse(c.text);
    // A failure here leaves the whole test, so error() is read only from a refused schedule.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST(ScheduleParse, ReadsNumbersRangesListsAndSteps) {
  // The tab, the double blank and the trailing blank only separate fields; none of them makes an
  // empty field.
  auto s = Schedule::parse("\t0,30  8-10,20 * 1-12/3 1-7 ");
  ASSERT_TRUE(s.ok());
  // The text is kept as given, blanks included.
  EXPECT_EQ(s->text(), "\t0,30  8-10,20 * 1-12/3 1-7 ");
  for (unsigned m = 0; m < 60; ++m) EXPECT_EQ(s->minute(m), m == 0 || m == 30) << m;
  for (unsigned h = 0; h < 24; ++h) EXPECT_EQ(s->hour(h), (h >= 8 && h <= 10) || h == 20) << h;
  // 1-12/3 gives months 1, 4, 7 and 10, the ones that leave 1 when divided by 3.
  for (unsigned mo = 1; mo <= 12; ++mo) EXPECT_EQ(s->month(mo), mo % 3 == 1) << mo;
  for (unsigned wd = 0; wd < 7; ++wd) EXPECT_TRUE(s->day(15, wd)) << "1-7 covers every weekday, Sunday as 7: " << wd;

  // A step counts from the start of its range: 10-50/20 gives 10, 30, 50, not 20 and 40.
  auto steps = Schedule::parse("10-50/20 */6 * * *");
  ASSERT_TRUE(steps.ok());
  for (unsigned m = 0; m < 60; ++m) EXPECT_EQ(steps->minute(m), m == 10 || m == 30 || m == 50) << m;
  for (unsigned h = 0; h < 24; ++h) EXPECT_EQ(steps->hour(h), h % 6 == 0) << h;
  EXPECT_TRUE(steps->hour_field_starred());
  EXPECT_FALSE(Schedule::parse("0 0-23 * * *")->hour_field_starred());
}

TEST(ScheduleParse, SundayIsZeroOrSeven) {
  for (const char* text : {"0 21 * * 0", "0 21 * * 7"}) {
    auto s = Schedule::parse(text);
    ASSERT_TRUE(s.ok()) << text;
    // Day-of-month is "*", so the 15 has no influence and the weekday alone decides.
    for (unsigned wd = 0; wd < 7; ++wd) EXPECT_EQ(s->day(15, wd), wd == 0) << text << " weekday " << wd;
  }
}

// weekday 5 is Friday.
TEST(ScheduleDayRule, EitherFieldUnlessOneIsWrittenWithAStar) {
  // Neither day field has a star, so a match in one of them is enough.
  auto either = Schedule::parse("0 0 13 * 5");
  ASSERT_TRUE(either.ok());
  EXPECT_TRUE(either->day(13, 0));   // the 13th, a Sunday
  EXPECT_TRUE(either->day(11, 5));   // a Friday, not the 13th
  EXPECT_FALSE(either->day(12, 6));  // neither

  auto both = Schedule::parse("0 0 */2 * 5");  // odd days (1, 3, ...) that are Fridays
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both->day(11, 5));
  EXPECT_FALSE(both->day(4, 5));   // a Friday on an even day
  EXPECT_FALSE(both->day(3, 4));   // an odd day, a Thursday

  auto weekday_starred = Schedule::parse("0 0 13 * */1");  // the 13th only
  ASSERT_TRUE(weekday_starred.ok());
  EXPECT_TRUE(weekday_starred->day(13, 2));
  EXPECT_FALSE(weekday_starred->day(14, 2));

  auto day_of_month_only = Schedule::parse("0 0 13 * *");
  ASSERT_TRUE(day_of_month_only.ok());
  EXPECT_TRUE(day_of_month_only->day(13, 3));
  EXPECT_FALSE(day_of_month_only->day(12, 3));
}

}  // namespace
}  // namespace selatan::cron
