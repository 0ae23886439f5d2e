// A reply's status line and header section, as HTTP/1.x frames it.
#include "platform/web/reply_head.hpp"

#include <charconv>

#include "platform/text/ascii_case.hpp"
#include "platform/web/plain_error.hpp"

namespace selatan::web {
namespace {

// Builds the head of a reply in one string and decides whether a body follows it. reply_head
// writes the status line, then the handler's fields that pass is_token and is_framing, and last
// the framing fields it derives itself, so a handler cannot contradict them. reply_has_body
// applies the same status rules, and the two must stay in step, or a client would wait for a body
// that never comes or take body bytes for the next reply.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_framing(std::string_view name) {
  return text::ascii_iequals(name, "Content-Length") || text::ascii_iequals(name, "Transfer-Encoding") ||
         text::ascii_iequals(name, "Connection");
}

void append_number(std::string& out, std::size_t n) {
  // Room for the 20 digits of the largest 64-bit value; to_chars writes no terminator, so the end
  // pointer marks the length.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void append_value(std::string& out, std::string_view v) {
  const std::size_t from = out.size();
  out.append(v);
  // Starts at the value's first byte, leaving the line ends already in out alone. Each bad byte
  // becomes one space: "a\r\nb" turns into "a", two spaces, "b".
  for (std::size_t i = from; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

int status_of(const Response& r) { return r.status_written() ? r.status() : 200; }

}  // namespace

bool reply_has_body(const Response& r, ReplyFraming framing) {
  const int status = status_of(r);
  return !framing.head && status != 204 && status != 304 && (!r.body().empty() || r.stream());
}

std::string reply_head(const Response& r, ReplyFraming framing) {
  const int status = status_of(r);
  std::string out;
  out.reserve(256);
  out.append("HTTP/");
  // The version holds two decimal digits: 11 gives "1" and "1", 10 gives "1" and "0".
  out.push_back(static_cast<char>('0' + framing.version / 10 % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + framing.version % 10));
  out.push_back(' ');
  append_number(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  const std::string_view reason = status_text(status);
  out.append(reason.empty() ? std::string_view("Unknown") : reason);
  out.append("\r\n");
  for (const auto& f : r.headers().fields()) {
    if (!is_token(f.name) || is_framing(f.name)) continue;
    out.append(f.name).append(": ");
    append_value(out, f.value);
    out.append("\r\n");
  }
  // framing.head plays no part here, so HEAD gets the same fields as GET. For a stream to HTTP/1.0
  // the caller must pass keep_alive as false, since only the close ends that body.
  if (status != 204 && status != 304 && r.stream()) {
    // A body still being made: chunked to HTTP/1.1 clients, delimited by the close to HTTP/1.0 ones.
    if (framing.version >= 11) out.append("Transfer-Encoding: chunked\r\n");
  } else if (status != 204 && status != 304) {
    // Written for an empty body too, as 0, so that a client on a kept connection does not wait for
    // more.
    out.append("Content-Length: ");
    append_number(out, r.body().size());
    out.append("\r\n");
  }
  // HTTP/1.1 keeps a connection unless told to close it; HTTP/1.0 closes it unless told to keep it.
  if (framing.version < 11 && framing.keep_alive) out.append("Connection: keep-alive\r\n");
  if (framing.version >= 11 && !framing.keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace selatan::web
