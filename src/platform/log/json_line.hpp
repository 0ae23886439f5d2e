// The console's lines as JSON, one object a line, for log stores that read them so: the time (UTC, milliseconds),
// the level, the message and the fields a line carries beside it:
//   {"time":"2026-12-17T14:00:00.123Z","level":"info","msg":"GET /konsumen/1 200","method":"GET",...}
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace selatan::log {

// How the service writes its own lines on stderr: as text (each line's own form) or as JSON objects.
enum class Format { text, json };

struct Field {
  std::string_view name;
  std::variant<std::string_view, std::int64_t, double, bool, std::monostate> value;  // monostate: null
};

// The object's line, with a line feed; the message is the text without its last line feed.
std::string json_line(std::chrono::system_clock::time_point at, std::string_view level, std::string_view message,
                      const std::vector<Field>& fields = {});

// The line as the format writes it: the text line itself (with a line feed), or its JSON object.
std::string formatted_line(Format format, std::string_view level, std::string_view text_line,
                           const std::vector<Field>& fields = {},
                           std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace selatan::log
