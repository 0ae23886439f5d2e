// Writing and reading points in time as text.
#include "platform/time/time.hpp"

#include <charconv>

namespace selatan {

using namespace std::chrono;

Time Time::now_local() {
  return in_zone(time_point_cast<microseconds>(system_clock::now()), local_zone());
}

// The zone's offset is looked up for whole seconds. floor rounds towards the past, so an instant
// before 1970 with a fraction still falls in the second that contains it.
Time Time::in_zone(Micros instant, const date::time_zone* z) {
  return with_offset(instant, z->get_info(floor<seconds>(instant)).offset);
}

Time ZoneOffsets::at(Micros instant) {
  auto s = floor<seconds>(instant);
  // The remembered period is half-open: begin_ belongs to it, end_ does not. Both start out equal,
  // so the period is empty and the first call is sure to ask the zone.
  if (s < begin_ || s >= end_) {
    auto info = zone_->get_info(s);
    begin_ = info.begin;
    end_ = info.end;
    offset_ = static_cast<int32_t>(info.offset.count());
  }
  return Time{instant, offset_};
}

namespace {

// Writes into a buffer the caller sized; no allocation on the hot path of every listing.
struct Sink {
  char* p;
  void operator+=(char c) { *p++ = c; }
};

// Fills the field from its last digit backwards, so short values get leading zeros: 7 at width 2
// becomes "07". v must not be negative and must fit the width, since higher digits are dropped.
void put_digits(Sink& out, long long v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out.p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.p += width;
}

}  // namespace

Result<std::size_t> format_rfc3339(char* buf, const Time& t) {
  Sink out{buf};
  seconds off = t.offset();
  auto wall = t.utc + off;
  auto day = floor<days>(wall);
  date::year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  // The year tested is the one shown at the offset, not the UTC one: 9999-12-31T23:30 UTC at
  // +01:00 fails. The test must stay ahead of the first put_digits, which relies on a four-digit
  // year.
  if (y < 0 || y > 9999) return fail("Time.MarshalJSON: year outside of range [0,9999]");
  auto tod = wall - day;
  long long us = tod.count();
  long long secs = us / 1'000'000, frac = us % 1'000'000;
  put_digits(out, y, 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  put_digits(out, secs / 3600, 2);
  out += ':';
  put_digits(out, secs / 60 % 60, 2);
  out += ':';
  put_digits(out, secs % 60, 2);
  if (frac) {
    int width = 6;
    // Each trailing zero dropped narrows the field by one, which keeps the leading zeros: 5000
    // microseconds ends as 5 at width 3, written ".005". The loop ends because frac is not 0 here.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    put_digits(out, frac, width);
  }
  if (off == seconds{0}) {
    out += 'Z';
    return static_cast<std::size_t>(out.p - buf);
  }
  long long o = off.count();
  // The sign is written before o is made positive, as put_digits takes no negative values: -12600
  // seconds gives "-03:30".
  out += o < 0 ? '-' : '+';
  if (o < 0) o = -o;
  put_digits(out, o / 3600, 2);
  out += ':';
  put_digits(out, o / 60 % 60, 2);
  return static_cast<std::size_t>(out.p - buf);
}

Result<std::string> rfc3339(const Time& t) {
  char buf[rfc3339_max];
  Result<std::size_t> n = format_rfc3339(buf, t);
  if (!n) return n.failure();
  return std::string(buf, *n);
}

namespace {

// Reads exactly n ASCII digits, with no sign or blank accepted. On false, value may hold a partial
// number.
bool digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<date::sys_days> calendar_day(int y, int m, int d) {
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
  // Refuses month 0, day 0 and days such as February 30, which the conversion to sys_days would
  // otherwise turn into some other day.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

}  // namespace

std::optional<Time> parse_date(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return std::nullopt;
  auto day = calendar_day(y, m, d);
  if (!day) return std::nullopt;
  return Time::with_offset(Micros{*day}, seconds{0});
}

std::optional<Time> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length is tested first so that the fixed positions can be indexed; 20 is the shortest
  // form, 19 characters up to the seconds and a "Z".
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, sec))
    return std::nullopt;
  // Second 60 is refused, so a leap second does not parse.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto day = calendar_day(y, mo, d);
  if (!day) return std::nullopt;
  size_t pos = 19;
  long long frac_us = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The first digit counts 100000 microseconds, the next 10000. After six digits scale is 0, so
    // digits seven to nine are accepted but cut off, not rounded: ".1234567" gives 123456.
    long long scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_us += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return std::nullopt;
  }
  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Catches text after a "Z"; the numeric offset has already been matched against the exact end.
  if (pos != s.size()) return std::nullopt;
  Micros wall = Micros{*day} + hours{h} + minutes{mi} + seconds{sec} + microseconds{frac_us};
  // The text gives wall time, so the offset is taken away to reach UTC: 12:00+02:00 is stored as
  // 10:00 with an offset of 7200.
  return Time::with_offset(wall - offset, offset);
}

}  // namespace selatan
