// Reading of schedule texts and the day rule.
#include "platform/cron/schedule.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace selatan::cron {
namespace {

// Turns a five-field schedule text into bit sets and answers the day and minute queries from them.
// Schedule::parse splits the text at blanks and hands each part, with its row of the table below,
// to field, which splits it at commas and lets item set the selected bits in a 64-bit mask. The
// helpers share one fault string: the first fault written there ends the reading and becomes the
// failure's text. Only when it stays empty are the masks narrowed into the Schedule.
struct Field {
  const char* name;
  unsigned low;
  unsigned high;
  unsigned star_high;  // "*" covers low..star_high (the day of week stops at 6: 7 repeats Sunday)
};

// The rows stand in the order of the written fields, since parse uses one index for rows, parts
// and masks. Every high is below 64, so each value has a bit in the mask.
constexpr std::array<Field, 5> fields{{
    {"minute", 0, 59, 59},
    {"hour", 0, 23, 23},
    {"day-of-month", 1, 31, 31},
    {"month", 1, 12, 12},
    {"day-of-week", 0, 7, 6},
}};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

// A run of decimal digits, at most nine of them (anything longer is out of every range anyway).
std::optional<unsigned> number(std::string_view s) {
  // Nine digits reach at most 999999999, which fits a 32-bit unsigned, so the sum below cannot
  // wrap.
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  return v;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads one value of a field, checking it against the field's range.
std::optional<unsigned> value(const Field& f, std::string_view s, std::string& fault) {
  // This exit leaves fault unset, so item tests all_digits first and words that fault itself.
  if (!all_digits(s)) return std::nullopt;
  auto v = number(s);
  if (!v || *v < f.low || *v > f.high) {
    fault = std::string(f.name) + " " + std::string(s) + " is out of range " + std::to_string(f.low) + "-" +
            std::to_string(f.high);
    return std::nullopt;
  }
  return v;
}

// Reads one item of a field's list into mask (bit v for value v). Returns false with fault set.
bool item(const Field& f, std::string_view text, std::uint64_t& mask, std::string& fault) {
  std::string_view base = text;
  unsigned step = 1;
  bool stepped = false;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    base = text.substr(0, slash);
    std::string_view step_text = text.substr(slash + 1);
    if (!all_digits(step_text)) {
      fault = std::string(f.name) + " step " + quoted(step_text) + " is not a number";
      return false;
    }
    auto s = number(step_text);
    // A step of 0 would keep the loop at the end of item from ever advancing.
    if (!s || *s == 0 || *s > f.high) {
      fault = std::string(f.name) + " step " + std::string(step_text) + " must be between 1 and " +
              std::to_string(f.high);
      return false;
    }
    step = *s;
    stepped = true;
  }

  unsigned first = 0;
  unsigned last = 0;
  const std::string not_an_item = std::string(f.name) + " " + quoted(text) + " is not \"*\", a number or a range a-b";
  if (base == "*") {
    first = f.low;
    last = f.star_high;
  } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
    std::string_view a = base.substr(0, dash);
    std::string_view b = base.substr(dash + 1);
    if (!all_digits(a) || !all_digits(b)) {
      fault = not_an_item;
      return false;
    }
    auto from = value(f, a, fault);
    if (!from) return false;
    auto to = value(f, b, fault);
    if (!to) return false;
    // A range does not wrap around: for the day of week "5-7" is Friday to Sunday, but "6-0" fails
    // here.
    if (*from > *to) {
      fault = std::string(f.name) + " range " + std::string(base) + " runs backwards";
      return false;
    }
    first = *from;
    last = *to;
  } else {
    if (!all_digits(base)) {
      fault = not_an_item;
      return false;
    }
    auto v = value(f, base, fault);
    if (!v) return false;
    // Checked after the value, so in the minute field "99/5" reports the range and "5/10" the
    // step.
    if (stepped) {
      fault = std::string(f.name) + " step in " + quoted(text) + " needs \"*\" or a range a-b before the \"/\"";
      return false;
    }
    first = last = *v;
  }
  // "8-18/2" sets bits 8, 10, 12, 14, 16 and 18. Bits are added to the mask, so overlapping items
  // in a list merge.
  for (unsigned v = first; v <= last; v += step) mask |= std::uint64_t{1} << v;
  return true;
}

// Reads a whole field (a comma-separated list of items) into mask.
bool field(const Field& f, std::string_view text, std::uint64_t& mask, std::string& fault) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Catches "1,,2" as well as a leading or trailing comma: after the last comma, start equals
    // the text's size and substr gives an empty part.
    if (part.empty()) {
      fault = std::string(f.name) + " list " + quoted(text) + " has an empty item";
      return false;
    }
    if (!item(f, part, mask, fault)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

template <std::size_t N>
std::bitset<N> bits(std::uint64_t mask) {
  return std::bitset<N>(static_cast<unsigned long long>(mask));
}

}  // namespace

Result<Schedule> Schedule::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    parts.push_back(text.substr(start, i - start));
  }

  std::string fault;
  std::array<std::uint64_t, 5> masks{};
  // The count must match before parts is indexed by field number, here and in the starred flags
  // below.
  if (parts.size() != fields.size()) {
    fault = "expected 5 fields (minute hour day-of-month month day-of-week), found " + std::to_string(parts.size());
  } else {
    // The result of field can be ignored because each of its failures sets fault, which ends the
    // loop.
    for (std::size_t k = 0; k < fields.size() && fault.empty(); ++k) field(fields[k], parts[k], masks[k], fault);
  }
  if (!fault.empty()) return fail("bad schedule " + quoted(text) + ": " + fault);

  Schedule s;
  s.text_ = std::string(text);
  // Each set is indexed by the value itself, so days and months, which begin at 1, leave bit 0
  // unset.
  s.minutes_ = bits<60>(masks[0]);
  s.hours_ = bits<24>(masks[1]);
  s.days_of_month_ = bits<32>(masks[2]);
  s.months_ = bits<13>(masks[3]);
  std::uint64_t weekdays = masks[4];
  // "5-7" gives bits 5, 6 and 7; bit 0 is added and the narrowing drops bit 7, leaving 0, 5 and 6.
  if (weekdays & (std::uint64_t{1} << 7)) weekdays |= 1;  // 7 is Sunday too
  s.weekdays_ = bits<7>(weekdays & 0x7f);
  s.hour_starred_ = parts[1].front() == '*';
  s.day_of_month_starred_ = parts[2].front() == '*';
  s.weekday_starred_ = parts[4].front() == '*';
  return s;
}

bool Schedule::day(unsigned day_of_month, unsigned weekday) const {
  bool dom = day_of_month >= 1 && day_of_month <= 31 && days_of_month_[day_of_month];
  bool dow = weekday < 7 && weekdays_[weekday];
  if (day_of_month_starred_ || weekday_starred_) return dom && dow;
  return dom || dow;
}

std::optional<unsigned> Schedule::minute_from(unsigned m) const {
  for (; m < 60; ++m)
    if (minutes_[m]) return m;
  return std::nullopt;
}

}  // namespace selatan::cron
