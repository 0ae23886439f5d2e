// The access log's line.
#include "service/access_log.hpp"

#include <cstdio>

#include <date/date.h>

#include "platform/text/control.hpp"

namespace selatan::service {
namespace {

void append_field(std::string& out, std::string_view text) {
  for (unsigned char c : text) out.push_back(text::is_control_or_blank(c) ? '?' : static_cast<char>(c));
  out.push_back(' ');
}

}  // namespace

std::string access_line(const web::ServedRequest& served, std::chrono::system_clock::time_point at) {
  std::string line = date::format("%FT%TZ ", std::chrono::floor<std::chrono::milliseconds>(at));
  append_field(line, served.method);
  append_field(line, served.path);
  char numbers[64];
  const double ms = std::chrono::duration<double, std::milli>(served.took).count();
  std::snprintf(numbers, sizeof numbers, "%d %zu %.3fms ", served.status, served.bytes, ms);
  line += numbers;
  append_field(line, served.client.empty() ? "-" : served.client);
  append_field(line, served.actor.empty() ? "-" : served.actor);
  append_field(line, served.request_id.empty() ? "-" : served.request_id);
  line.back() = served.cut ? ' ' : '\n';
  if (served.cut) line += "cut\n";
  return line;
}

}  // namespace selatan::service
