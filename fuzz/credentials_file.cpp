// Fuzzes the reading of the credentials file's text. For every text: nothing crashes; a refused text gets
// "line N: " and one of the reader's own reasons, N a line of the text that holds more than blanks and a
// comment; an accepted text gives one credential per such line, each with a good name and scopes, and written
// back as "NAME SCOPES SHA256" lines it reads as the same credentials.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/hex.hpp"
#include "platform/web/credentials.hpp"

namespace {

namespace web = selatan::web;

[[noreturn]] void fail(const char* what, std::string_view text, std::string_view error = {}) {
  std::fprintf(stderr, "invariant broken: %s\n  text: %.*s\n  error: %.*s\n", what, static_cast<int>(text.size()),
               text.data(), static_cast<int>(error.size()), error.data());
  std::abort();
}

bool is_known_reason(std::string_view reason) {
  constexpr std::string_view fields = "a credential is NAME SCOPES SHA256, three fields, but the line has ";
  if (reason.substr(0, fields.size()) == fields) {
    const std::string_view n = reason.substr(fields.size());
    return !n.empty() && n.find_first_not_of("0123456789") == n.npos && n != "0" && n != "3";
  }
  for (std::string_view r : {"the name is longer than 64 characters",
                             "the name may hold only letters, digits, '-', '_' and '.'",
                             "the scopes must be read, write or read,write",
                             "the SHA-256 must be 64 hexadecimal digits",
                             "the SHA-256 must be 64 lower-case hexadecimal digits"})
    if (reason == r) return true;
  return false;
}

// The lines (split at line feeds) that hold more than blanks and a comment, by their number from 1.
std::vector<std::size_t> meaningful_lines(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) out.push_back(number);
  }
  return out;
}

std::string written(const web::Credentials& credentials) {
  std::string out;
  for (const web::Credential& c : credentials.list()) {
    out += c.name;
    out += c.scopes == web::read_scope ? " read " : c.scopes == web::write_scope ? " write " : " read,write ";
    for (unsigned char b : c.hash) {
      out += selatan::text::lower_hex_digits[b >> 4];
      out += selatan::text::lower_hex_digits[b & 15];
    }
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = meaningful_lines(text);
  const auto parsed = web::Credentials::parse(text);
  if (!parsed) {
    const std::string& error = parsed.error();
    const auto colon = error.find(": ");
    if (error.rfind("line ", 0) != 0 || colon == std::string::npos) fail("a refusal without its line", text, error);
    const std::string number = error.substr(5, colon - 5);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
      fail("a refusal without its line's number", text, error);
    if (lines.empty() || std::stoul(number) > lines.back() ||
        std::find(lines.begin(), lines.end(), std::stoul(number)) == lines.end())
      fail("a refusal naming a line without a credential on it", text, error);
    if (!is_known_reason(std::string_view(error).substr(colon + 2))) fail("an unknown reason", text, error);
    return 0;
  }
  if (parsed->list().size() != lines.size()) fail("not one credential per line", text);
  for (const web::Credential& c : parsed->list()) {
    if (c.name.empty() || c.name.size() > 64) fail("a name of a bad length", text);
    if (c.scopes < 1 || c.scopes > 3) fail("bad scopes", text);
  }
  const std::string again = written(*parsed);
  const auto reread = web::Credentials::parse(again);
  if (!reread) fail("the credentials written back are refused", again, reread.error());
  if (reread->list().size() != parsed->list().size()) fail("the credentials written back are others", again);
  for (std::size_t i = 0; i < parsed->list().size(); ++i) {
    const auto &a = parsed->list()[i], &b = reread->list()[i];
    if (a.name != b.name || a.scopes != b.scopes || a.hash != b.hash) fail("the credentials written back are others", again);
  }
  return 0;
}
