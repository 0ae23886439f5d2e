// Values between records and PostgreSQL: fields from binary result values, fields as text parameters.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/orm/connection.hpp"
#include "platform/orm/error.hpp"
#include "platform/time/time.hpp"

namespace selatan::orm {

// Type identifiers of the PostgreSQL types the records use.
namespace oid {
inline constexpr unsigned int2 = 21, int4 = 23, int8 = 20, text = 25, varchar = 1043, bpchar = 1042, name = 19,
                          date = 1082, timestamp = 1114, timestamptz = 1184, boolean = 16;
}

namespace detail {

inline uint64_t big_endian(std::string_view v) {
  uint64_t x = 0;
  for (unsigned char c : v) x = x << 8 | c;
  return x;
}

// Microseconds from 1970-01-01 to 2000-01-01, the epoch of PostgreSQL's binary times.
inline constexpr int64_t pg_epoch_us = 946684800LL * 1000000;

[[noreturn]] void unsupported(unsigned type, std::string_view field);

}  // namespace detail

inline void from_binary(int64_t& field, std::string_view v, unsigned type, ZoneOffsets&) {
  switch (type) {
    case oid::int2: field = static_cast<int16_t>(detail::big_endian(v)); return;
    case oid::int4: field = static_cast<int32_t>(detail::big_endian(v)); return;
    case oid::int8: field = static_cast<int64_t>(detail::big_endian(v)); return;
    default: detail::unsupported(type, "integer");
  }
}

inline void from_binary(std::string& field, std::string_view v, unsigned type, ZoneOffsets&) {
  switch (type) {
    // Built at its exact size: assigning into an empty string would reserve at least twice the inline capacity.
    case oid::text: case oid::varchar: case oid::bpchar: case oid::name: field = std::string(v); return;
    default: detail::unsupported(type, "text");
  }
}

// A timestamp comes back as its instant, a date as midnight UTC of that date; both shown in the database zone.
inline void from_binary(Time& field, std::string_view v, unsigned type, ZoneOffsets& zone) {
  int64_t us;
  if (type == oid::timestamptz || type == oid::timestamp) {
    int64_t raw = static_cast<int64_t>(detail::big_endian(v));
    if (raw == INT64_MAX || raw == INT64_MIN) return;  // infinity stays zero
    us = raw + detail::pg_epoch_us;
  } else if (type == oid::date) {
    int32_t days = static_cast<int32_t>(detail::big_endian(v));
    if (days == INT32_MAX || days == INT32_MIN) return;
    us = static_cast<int64_t>(days) * 86400LL * 1000000 + detail::pg_epoch_us;
  } else {
    detail::unsupported(type, "point in time");
  }
  field = zone.at(Micros{std::chrono::microseconds{us}});
}

// Parameters go as text. An integer is typed bigint, so a value beyond a 32-bit column compares as unequal
// instead of failing the statement, while storing it is still refused. A zero time is SQL NULL, any other time
// is written in the database zone.
Param to_param(int64_t v, const date::time_zone* zone);
Param to_param(const std::string& v, const date::time_zone* zone);
Param to_param(const Time& v, const date::time_zone* zone);

}  // namespace selatan::orm
