// The console's JSON lines.
#include "platform/log/json_line.hpp"

#include <date/date.h>

#include "platform/json/writer.hpp"

namespace selatan::log {
namespace {

// Builds one console line in the chosen format. The JSON path writes time, level, message and then
// the extra fields in the caller's order into one string; the text path copies the line and leaves
// the time, level and fields unused. Either way the result ends in a line feed.
std::string_view without_line_feed(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string json_line(std::chrono::system_clock::time_point at, std::string_view level, std::string_view message,
                      const std::vector<Field>& fields) {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("time");
  // Rounding down to milliseconds makes %T print three decimals: 14:00:00.1239 becomes
  // 14:00:00.123.
  w.string(date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(at)));
  w.key("level");
  w.string(level);
  w.key("msg");
  w.string(without_line_feed(message));
  for (const Field& f : fields) {
    w.key(f.name);
    std::visit(
        [&w](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // The tests need the exact type; what matches none of them, here monostate, is written
          // as null.
          if constexpr (std::is_same_v<V, std::string_view>) w.string(v);
          else if constexpr (std::is_same_v<V, std::int64_t>) w.integer(v);
          else if constexpr (std::is_same_v<V, double>) w.number(v);
          else if constexpr (std::is_same_v<V, bool>) w.boolean(v);
          else w.null();
        },
        f.value);
  }
  w.end_object();
  line += '\n';
  return line;
}

std::string formatted_line(Format format, std::string_view level, std::string_view text_line,
                           const std::vector<Field>& fields, std::chrono::system_clock::time_point at) {
  if (format == Format::json) return json_line(at, level, text_line, fields);
  std::string line(text_line);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace selatan::log
