// The next-activation search. It walks the zone's spans of constant offset in order; inside one span
// wall time runs alongside real time, so the first selected wall minute found there is the answer.
#include "platform/cron/next_activation.hpp"

#include <date/date.h>
#include <date/tz.h>

namespace selatan::cron {
namespace {

using namespace std::chrono;
using LocalMinutes = date::local_time<minutes>;

// The first wall minute at or after from and before until that the schedule selects.
std::optional<LocalMinutes> first_selected(const Schedule& s, date::local_seconds from, date::local_seconds until) {
  auto t = date::ceil<minutes>(from);
  while (t < until) {
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd{day};
    if (!s.month(unsigned(ymd.month()))) {
      auto next_month = ymd.year() / ymd.month() + date::months{1};
      t = date::local_days{next_month / 1};
      continue;
    }
    if (!s.day(unsigned(ymd.day()), date::weekday{day}.c_encoding())) {
      t = day + date::days{1};
      continue;
    }
    const auto hour = date::floor<hours>(t - day);
    if (!s.hour(unsigned(hour.count()))) {
      t = day + hour + hours{1};
      continue;
    }
    const auto minute = unsigned((t - day - hour).count());
    if (auto m = s.minute_from(minute)) {
      if (*m == minute) return t;
      t = day + hour + minutes{*m};
    } else {
      t = day + hour + hours{1};
    }
  }
  return std::nullopt;
}

// The reference's wall-clock day plus five years (a 29 February lands on 1 March).
date::local_seconds search_limit(date::local_seconds reference) {
  const date::year_month_day ymd{date::floor<date::days>(reference)};
  const date::year_month_day later{ymd.year() + date::years{5}, ymd.month(), ymd.day()};
  return date::local_days{later};
}

}  // namespace

std::optional<sys_seconds> next_activation(const Schedule& schedule, const date::time_zone& zone,
                                           system_clock::time_point after) {
  // The first whole second strictly after the reference.
  sys_seconds from = date::floor<seconds>(after) + seconds{1};
  auto span = zone.get_info(from);
  // From the very instant of a clock change, start in the span that ends there: wall times the change skips
  // belong to that span and fire at this instant.
  if (span.begin == from) span = zone.get_info(from - seconds{1});
  const date::local_seconds limit = search_limit(date::local_seconds{(from + span.offset).time_since_epoch()});

  // When the reference's wall time is one that occurs twice, the span of its first occurrence.
  std::optional<date::sys_info> previous;
  if (auto wall = zone.get_info(date::local_seconds{(from + span.offset).time_since_epoch()});
      wall.result == date::local_info::ambiguous)
    previous = wall.first;

  for (;;) {
    // Inside this span a wall time w stands for the instant w - offset.
    const auto local_of = [&](sys_seconds t) { return date::local_seconds{(t + span.offset).time_since_epoch()}; };
    std::optional<date::sys_info> next;
    if (local_of(span.end) < limit) next = zone.get_info(span.end);

    // Wall times just past this span that the next span skips (clocks jump forward) still belong here:
    // they fire at the instant of the jump.
    date::local_seconds until = std::min(limit, local_of(span.end));
    if (next && next->offset > span.offset) until = std::min(limit, local_of(span.end) + (next->offset - span.offset));

    date::local_seconds search_from = local_of(from);
    // Wall times repeated from the previous span (clocks fell back) fire again only for a starred hour field.
    if (previous && previous->offset > span.offset && !schedule.hour_field_starred()) {
      const date::local_seconds repeated_until = local_of(span.begin) + (previous->offset - span.offset);
      search_from = std::max(search_from, repeated_until);
    }

    if (search_from < until) {
      if (auto wall = first_selected(schedule, search_from, until)) {
        const sys_seconds at{(date::local_seconds{*wall} - span.offset).time_since_epoch()};
        return std::min(at, span.end);  // past the span's end only inside a skipped gap
      }
    }
    if (!next) return std::nullopt;
    previous = span;
    span = *next;
    from = span.begin;
  }
}

}  // namespace selatan::cron
