// Instants written as text with their offset ("2024-05-06 20:59:59.500 +0700"), for the scheduler tests.
#pragma once

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace selatan::cron::testing {

inline std::chrono::system_clock::time_point instant(const std::string& text) {
  int y, mo, d, h, mi, sec, ms, oh, om;
  char sign;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%3d %c%2d%2d", &y, &mo, &d, &h, &mi, &sec, &ms, &sign, &oh, &om) != 10 ||
      (sign != '+' && sign != '-'))
    throw std::invalid_argument("bad instant in test: " + text);
  const auto offset = std::chrono::hours{oh} + std::chrono::minutes{om};
  const auto local = date::sys_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                     std::chrono::seconds{sec} + std::chrono::milliseconds{ms};
  return sign == '+' ? local - offset : local + offset;
}

// The instant as wall time in the zone, with its offset.
inline std::string wall(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  return date::format("%F %T %z", date::make_zoned(zone, date::floor<std::chrono::milliseconds>(t)));
}

}  // namespace selatan::cron::testing
