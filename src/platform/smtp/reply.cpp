// Reply lines, reply error texts and EHLO extension lists.
#include "platform/smtp/reply.hpp"

#include <cstdio>

namespace selatan::smtp {

namespace {

// Parses relay replies one line at a time and reads the extension map out of a joined EHLO reply.
// The parsed text is a view into the caller's line, so that line must outlive it.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<ReplyLine> parse_reply_line(std::string_view line) {
  if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return std::nullopt;
  ReplyLine parsed;
  parsed.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // Three digits can still make less than 100: "099" passes the digit test and is refused here.
  if (parsed.code < 100) return std::nullopt;
  if (line.size() == 3) return parsed;
  if (line[3] != ' ' && line[3] != '-') return std::nullopt;
  parsed.more = line[3] == '-';
  parsed.text = line.substr(4);
  return parsed;
}

std::string describe(const Reply& reply) {
  char code[16];
  std::snprintf(code, sizeof code, "%03d ", reply.code);
  return code + reply.text;
}

Extensions Extensions::from_ehlo(const Reply& reply) {
  Extensions extensions;
  std::string_view rest = reply.text;
  // The first line is the relay's greeting, not an extension, so a one-line reply gives an empty
  // list.
  auto first_end = rest.find('\n');
  if (first_end == std::string_view::npos) return extensions;
  rest.remove_prefix(first_end + 1);
  while (true) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    auto blank = line.find(' ');
    std::string keyword(line.substr(0, blank));
    std::string parameters(blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1));
    // emplace keeps the first entry when a keyword repeats. "SIZE 1000" is stored as SIZE with
    // "1000".
    extensions.keywords_.emplace(std::move(keyword), std::move(parameters));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return extensions;
}

}  // namespace selatan::smtp
