// The three console line formats, each formatted in the process's local zone.
#include "platform/log/lines.hpp"

#include <cstdio>
#include <ctime>

namespace selatan::log {
namespace {

// std::tm holds nothing finer than a second, so the milliseconds travel beside it.
struct LocalStamp {
  std::tm tm{};
  int millis = 0;
};

LocalStamp local(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  LocalStamp s;
  // Rounding down rather than toward zero keeps millis within 0..999 before the epoch too: -0.25 s
  // becomes second -1 and 750 ms.
  auto whole = floor<seconds>(at);
  s.millis = static_cast<int>(duration_cast<milliseconds>(at - whole).count());
  std::time_t t = system_clock::to_time_t(whole);
  // The result goes into the caller's own tm, not the static one localtime shares between calls.
  localtime_r(&t, &s.tm);
  return s;
}

std::string date_time(const LocalStamp& s) {
  // Six ints of at most 11 characters, five separators and the terminator need 72 bytes.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  return buf;
}

void write_all(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  // Flushed on every call, so a line does not wait in the buffer when the stream is not a
  // terminal.
  std::fflush(f);
}

}  // namespace

namespace {

// The tag brings its own spacing, giving lines such as "2024/03/05 07:08:09.042 [D]  message".
std::string level_line(const char* tag, std::string_view message, std::chrono::system_clock::time_point at) {
  auto s = local(at);
  char millis[16];
  std::snprintf(millis, sizeof millis, ".%03d", s.millis);
  std::string line = date_time(s);
  line += millis;
  line += tag;
  line += message;
  line += '\n';
  return line;
}

}  // namespace

std::string debug_line(std::string_view message, std::chrono::system_clock::time_point at) {
  return level_line(" [D]  ", message, at);
}

std::string orm_line(std::string_view message, std::chrono::system_clock::time_point at) {
  std::string line = "[ORM]" + date_time(local(at)) + " ";
  line += message;
  line += '\n';
  return line;
}

std::string standard_line(std::string_view message, std::chrono::system_clock::time_point at) {
  std::string line = date_time(local(at)) + " ";
  line += message;
  // A message that brings its own line end gets no second one. back() is valid even for an empty
  // message, because the stamp and space are already there.
  if (line.back() != '\n') line += '\n';
  return line;
}

void debug(std::string_view message) { out(debug_line(message, std::chrono::system_clock::now())); }
void info(std::string_view message) { out(level_line(" [I]  ", message, std::chrono::system_clock::now())); }
void orm(std::string_view message) { out(orm_line(message, std::chrono::system_clock::now())); }
// Unlike the three above, this one goes to stderr.
void standard(std::string_view message) { err(standard_line(message, std::chrono::system_clock::now())); }

void out(std::string_view text) { write_all(stdout, text); }
void err(std::string_view text) { write_all(stderr, text); }

}  // namespace selatan::log
