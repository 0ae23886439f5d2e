// Splitting of route patterns and request paths, percent-decoding.
#include "platform/web/path.hpp"

#include "platform/text/hex.hpp"
#include "platform/text/trim.hpp"

namespace selatan::web {
namespace {

using text::hex_value;
using text::trim;

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  // Without this return the loop would yield one empty segment for empty text. Elsewhere empty
  // pieces are kept: "a//b" gives "a", "" and "b".
  if (s.empty()) return out;
  while (true) {
    auto slash = s.find('/');
    out.emplace_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::vector<std::string> split_pattern(std::string_view pattern) { return split(trim(pattern, "/ \t")); }

void split_target(std::string_view target, std::string& path, std::string& query) {
  if (!target.empty() && target[0] != '/') {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      auto rest = target.substr(scheme + 3);
      auto start = rest.find_first_of("/?");
      target = start == std::string_view::npos ? std::string_view("/") : rest.substr(start);
      if (target[0] == '?') {
        path = "/";
        query = std::string(target.substr(1));
        return;
      }
    }
  }
  auto mark = target.find('?');
  path = std::string(target.substr(0, mark));
  query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

std::optional<std::vector<std::string>> split_request_path(std::string_view path) {
  auto segments = split(trim(path, "/"));
  for (auto& s : segments) {
    if (s.find('%') == std::string::npos) continue;
    auto decoded = percent_decode(s);
    if (!decoded) return std::nullopt;
    s = std::move(*decoded);
  }
  return segments;
}

bool is_param_segment(std::string_view segment) {
  // The size check rejects a lone ":" and also keeps an empty segment from being indexed.
  if (segment.size() < 2 || segment[0] != ':') return false;
  for (char c : segment.substr(1)) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie within the text: for "%4", i + 2 is 2 and the size is 2, so it fails,
    // while "%41" has size 3 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is a raw byte: "%00" puts a zero byte in
    // the text, and no character encoding is checked.
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the percent sign, so decoded output is not
    // decoded again and "%2541" gives "%41".
    i += 2;
  }
  return out;
}

}  // namespace selatan::web
