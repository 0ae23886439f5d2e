// The console line formats of the service: the web framework's debug line, the ORM's line and the
// standard logger's line, plus whole-line writes to stdout that never interleave between threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace selatan::log {

// "2024/05/01 20:59:58.123 [D]  <message>\n" on stdout.
std::string debug_line(std::string_view message, std::chrono::system_clock::time_point at);
void debug(std::string_view message);
// The same form at the informational level: "... [I]  <message>\n".
void info(std::string_view message);

// "[ORM]2024/05/01 20:59:58 <message>\n" on stdout.
std::string orm_line(std::string_view message, std::chrono::system_clock::time_point at);
void orm(std::string_view message);

// "2024/05/01 20:59:58 <message>" on stderr, with a line feed added unless the message ends in one.
std::string standard_line(std::string_view message, std::chrono::system_clock::time_point at);
void standard(std::string_view message);

// Writes the text to stdout (or stderr) at once, in one piece.
void out(std::string_view text);
void err(std::string_view text);

}  // namespace selatan::log
