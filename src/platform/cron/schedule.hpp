// A five-field schedule text ("minute hour day-of-month month day-of-week"), read once and then
// asked which minutes, hours and days it selects.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace selatan::cron {

class Schedule {
 public:
  // Reads a schedule text. Each field is a comma-separated list of items; an item is "*", a number
  // or a range a-b, and "*" or a range may carry a step ("*/15", "8-18/2"). Fields are separated by
  // blanks (spaces or tabs). Values: minute 0-59, hour 0-23, day-of-month 1-31, month 1-12,
  // day-of-week 0-7 with both 0 and 7 meaning Sunday.
  // A fault fails with a text such as
  // bad schedule "0 25 * * *": hour 25 is out of range 0-23
  static Result<Schedule> parse(std::string_view text);

  const std::string& text() const { return text_; }

  bool minute(unsigned m) const { return m < 60 && minutes_[m]; }
  bool hour(unsigned h) const { return h < 24 && hours_[h]; }
  bool month(unsigned m) const { return m >= 1 && m <= 12 && months_[m]; }
  // The day rule: when the day-of-month or the day-of-week field is written starting with "*", a day
  // must match both fields; otherwise matching either one is enough. weekday: 0 Sunday .. 6 Saturday.
  bool day(unsigned day_of_month, unsigned weekday) const;

  // The smallest selected minute at or after m, if any.
  std::optional<unsigned> minute_from(unsigned m) const;
  // Whether the hour field is written starting with "*" (every hour, or a step over all hours).
  bool hour_field_starred() const { return hour_starred_; }

 private:
  std::string text_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1..31
  std::bitset<13> months_;         // 1..12
  std::bitset<7> weekdays_;        // 0 Sunday .. 6 Saturday
  bool hour_starred_ = false;
  bool day_of_month_starred_ = false;
  bool weekday_starred_ = false;
};

}  // namespace selatan::cron
