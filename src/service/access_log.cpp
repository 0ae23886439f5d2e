// The access log's line.
#include "service/access_log.hpp"

#include <cstdio>

#include <date/date.h>

#include "platform/log/json_line.hpp"
#include "platform/text/control.hpp"

namespace selatan::service {
namespace {

void append_field(std::string& out, std::string_view text) {
  // Each byte replaced gives one "?", so a field keeps its length. The blank pushed after it also
  // ends an empty field, and access_line counts on that blank being the line's last character.
  for (unsigned char c : text) out.push_back(text::is_control_or_blank(c) ? '?' : static_cast<char>(c));
  out.push_back(' ');
}

}  // namespace

std::string access_line(const web::ServedRequest& served, std::chrono::system_clock::time_point at) {
  // Flooring to milliseconds is what makes %T print exactly three decimals; the clock's own finer
  // ticks would print more.
  std::string line = date::format("%FT%TZ ", std::chrono::floor<std::chrono::milliseconds>(at));
  append_field(line, served.method);
  append_field(line, served.path);
  char numbers[64];
  const double ms = std::chrono::duration<double, std::milli>(served.took).count();
  std::snprintf(numbers, sizeof numbers, "%d %zu %.3fms ", served.status, served.bytes, ms);
  line += numbers;
  // A "-" holds the place of an unknown value, so that the columns after it do not shift.
  append_field(line, served.client.empty() ? "-" : served.client);
  append_field(line, served.actor.empty() ? "-" : served.actor);
  append_field(line, served.request_id.empty() ? "-" : served.request_id);
  // Overwrites the blank left by the last append_field: a whole reply's line ends here, a cut one
  // keeps the blank to part request_id from "cut".
  line.back() = served.cut ? ' ' : '\n';
  if (served.cut) line += "cut\n";
  return line;
}

std::string access_json_line(const web::ServedRequest& served, std::chrono::system_clock::time_point at) {
  using Value = decltype(log::Field::value);
  // Both branches are made a Value because the conditional needs one type; monostate is the
  // field's null.
  const auto or_null = [](std::string_view text) { return text.empty() ? Value(std::monostate()) : Value(text); };
  const std::string message = std::string(served.method) + " " + std::string(served.path) + " " +
                              std::to_string(served.status);
  std::vector<log::Field> fields = {
      {"method", served.method},
      {"route", or_null(served.route)},
      {"path", served.path},
      {"status", std::int64_t{served.status}},
      {"bytes", static_cast<std::int64_t>(served.bytes)},
      {"duration_ms", std::chrono::duration<double, std::milli>(served.took).count()},
      {"request_id", or_null(served.request_id)},
      {"actor", or_null(served.actor)},
      {"client", or_null(served.client)}};
  // The key is left out for a whole reply, not written as false.
  if (served.cut) fields.push_back({"cut", true});
  return log::json_line(at, "info", message, fields);
}

}  // namespace selatan::service
