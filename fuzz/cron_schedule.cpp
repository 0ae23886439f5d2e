// Fuzzes the reading of schedule texts and the next-activation search on what reads, in zones with unusual clock
// changes and from references anywhere from 1970 to 2200, many of them a few hours around a clock change.
//
// Input: the schedule text on the first line; the bytes after it choose the zone and the reference. What holds:
// nothing crashes; a refused text gets a "bad schedule" error; an activation lies strictly after the reference
// and within the five-year search, at second 0 of a wall time the schedule selects (or at the instant a clock
// jumps forward over one), never at the repeated occurrence of a fixed hour; and a search from any reference
// between the first one and the activation finds the same activation.
#include <fuzzer/FuzzedDataProvider.h>

#include <date/tz.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/cron/next_activation.hpp"
#include "platform/cron/schedule.hpp"

namespace {

using namespace std::chrono;
namespace cron = selatan::cron;

const char* const zone_names[] = {
    "UTC",          "Asia/Jakarta",      "America/New_York", "Europe/London",   "Australia/Lord_Howe",
    "America/Sao_Paulo", "Pacific/Apia", "America/St_Johns", "Asia/Kathmandu", "Europe/Dublin",
    "Africa/Casablanca", "Antarctica/Troll", "Pacific/Chatham", "America/Havana", "Asia/Gaza",
};

[[noreturn]] void fail(const char* what, std::string_view text, const date::time_zone& zone, system_clock::time_point after) {
  std::fprintf(stderr, "invariant broken: %s\n  schedule: %.*s\n  zone: %s\n  after: %lld us\n", what,
               static_cast<int>(text.size()), text.data(), std::string(zone.name()).c_str(),
               static_cast<long long>(duration_cast<microseconds>(after.time_since_epoch()).count()));
  std::abort();
}

bool selects(const cron::Schedule& s, date::local_seconds wall) {
  const auto day = date::floor<date::days>(wall);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> time{wall - day};
  return time.seconds().count() == 0 && s.minute(unsigned(time.minutes().count())) &&
         s.hour(unsigned(time.hours().count())) && s.month(unsigned(ymd.month())) &&
         s.day(unsigned(ymd.day()), date::weekday{day}.c_encoding());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view text = input.substr(0, line_end);

  const auto schedule = cron::Schedule::parse(text);
  if (!schedule) {
    if (schedule.error().rfind("bad schedule \"", 0) != 0) fail("a refusal without its error text", text, *date::locate_zone("UTC"), {});
    return 0;
  }
  if (schedule->text() != text) fail("an accepted schedule that does not keep its text", text, *date::locate_zone("UTC"), {});

  const std::string_view params = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  FuzzedDataProvider p(reinterpret_cast<const uint8_t*>(params.data()), params.size());
  static const date::time_zone* zones[std::size(zone_names)] = {};
  const std::size_t z = p.ConsumeIntegralInRange<std::size_t>(0, std::size(zone_names) - 1);
  if (!zones[z]) zones[z] = date::locate_zone(zone_names[z]);
  const date::time_zone& zone = *zones[z];

  constexpr int64_t first = 0;                  // 1970-01-01
  constexpr int64_t last = 7258118400;          // 2200-01-01 (the system clock ends in 2262)
  auto after = system_clock::time_point{seconds{p.ConsumeIntegralInRange<int64_t>(first, last)}};
  if (p.ConsumeBool()) {
    // A few hours around the next clock change of the zone, when there is one.
    const auto change = zone.get_info(date::floor<seconds>(after)).end;
    if (change.time_since_epoch().count() < last) after = change + seconds{p.ConsumeIntegralInRange<int>(-10800, 10800)};
  }
  after += microseconds{p.ConsumeIntegralInRange<int>(0, 999999)};

  const auto next = cron::next_activation(*schedule, zone, after);
  if (!next) return 0;
  const sys_seconds at = *next;
  if (at <= after) fail("an activation not after the reference", text, zone, after);
  if (at - after > date::days{5 * 366 + 2}) fail("an activation beyond the five-year search", text, zone, after);

  const auto info = zone.get_info(at);
  const date::local_seconds wall{(at + info.offset).time_since_epoch()};
  if (!selects(*schedule, wall)) {
    const bool at_forward_jump = info.begin == at && zone.get_info(at - seconds{1}).offset < info.offset;
    if (!at_forward_jump) fail("an activation at a wall time the schedule does not select", text, zone, after);
  }
  if (!schedule->hour_field_starred()) {
    const auto occurrences = zone.get_info(wall);
    if (occurrences.result == date::local_info::ambiguous && occurrences.second.begin <= at &&
        at < occurrences.second.end && occurrences.first.offset != info.offset) {
      fail("a fixed hour activated at its repeated occurrence", text, zone, after);
    }
  }

  for (const auto later : {system_clock::time_point{at - seconds{1}}, after + (at - after) / 2}) {
    if (later < after) continue;
    const auto again = cron::next_activation(*schedule, zone, later);
    if (!again || *again != at) fail("a later reference before the activation finds another one", text, zone, later);
  }
  return 0;
}
