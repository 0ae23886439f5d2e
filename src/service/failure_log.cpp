// The failed requests' causes on stderr.
#include "service/failure_log.hpp"

#include <algorithm>

#include "platform/log/lines.hpp"

namespace selatan::service {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

void append_field(std::string& out, std::string_view text) {
  if (text.empty()) out += '-';
  // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
  for (unsigned char c : text) out += c <= 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
}

// The text with every occurrence of each secret as "***", the longest secrets first so that none that holds
// another is left half shown.
std::string without_secrets(std::string text, std::vector<std::string> secrets) {
  // With the secrets "pass" and "password1", taking the shorter first would leave "***word1" in
  // the line.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    // Empty text is found at every position, so the loop below would insert stars without end. The
    // log's constructor drops empty secrets, but the line functions can also be called with a list
    // of their own.
    if (secret.empty()) continue;
    // The search goes on after the three stars just written, so a secret that itself holds "*"
    // cannot match inside them and keep the loop going.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

// "selatan: <method> <where> <what>: <kind>: <text>", with " (request <id>)" when there is one.
std::string request_line(std::string_view method, std::string_view where, std::string_view what,
                         std::string_view kind, std::string text, const std::vector<std::string>& secrets,
                         std::string_view request_id) {
  std::string line = "selatan: ";
  append_field(line, method);
  line += ' ';
  append_field(line, where);
  line += ' ';
  line += what;
  line += ": ";
  line += kind;
  line += ": ";
  // A cause may span several lines; its line breaks become blanks so that the log keeps one line
  // per failure.
  std::replace_if(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }, ' ');
  line += without_secrets(std::move(text), secrets);
  if (!request_id.empty()) {
    line += " (request ";
    append_field(line, request_id);
    line += ')';
  }
  line += '\n';
  return line;
}

}  // namespace

std::string failure_line(std::string_view method, std::string_view route, const web::FailureCause& cause,
                         const std::vector<std::string>& secrets, std::string_view request_id) {
  return request_line(method, route, "failed", web::kind_label(cause.kind), cause.text, secrets, request_id);
}

std::string unwritten_event_line(std::string_view method, std::string_view path, std::string_view cause,
                                 const std::vector<std::string>& secrets, std::string_view request_id) {
  return request_line(method, path, "audit event not written", "database", std::string(cause), secrets, request_id);
}

std::string notice_line(std::string_view message, const std::vector<std::string>& secrets) {
  // The message's closing line break becomes a blank here and is trimmed below, so the line ends
  // in the single one added at the end.
  std::string text(message);
  std::replace_if(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }, ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return "selatan: database says: " + without_secrets(std::move(text), secrets) + '\n';
}

std::string left_out_line(std::uint64_t count) {
  // A count of 1 reads "1 more failure not shown", 37 reads "37 more failures not shown".
  return "selatan: " + std::to_string(count) + " more failure" + (count == 1 ? "" : "s") + " not shown\n";
}

// An empty write is replaced by one that goes to stderr, so write_ can be called without a check.
FailureLog::FailureLog(std::vector<std::string> secrets, Write write, log::RateLimit::Clock clock,
                       log::Format format)
    : secrets_(std::move(secrets)),
      write_(write ? std::move(write) : Write([](std::string_view line) { log::err(line); })),
      format_(format),
      limit_(lines_per_second, std::chrono::seconds(1), std::move(clock)) {
  std::erase(secrets_, std::string());
}

// The text format drops level and fields, so whatever an operator must see has to be in the line
// itself; json carries that same line as its message.
void FailureLog::emit(std::string_view level, const std::string& line, const std::vector<log::Field>& fields) {
  if (format_ == log::Format::text) return write_(line);
  write_(log::json_line(std::chrono::system_clock::now(), level, line, fields));
}

void FailureLog::tell_left_out(std::uint64_t count) {
  // This line takes no turn from limit_, so it comes on top of the ten a second; a count of zero
  // writes nothing.
  if (count) emit("warning", left_out_line(count), {{"left_out", static_cast<std::int64_t>(count)}});
}

namespace {

log::Field id_field(std::string_view request_id) {
  // The null is given the variant's type so that both branches agree and the id converts to it.
  return {"request_id", request_id.empty() ? decltype(log::Field::value)(std::monostate()) : request_id};
}

}  // namespace

void FailureLog::served(const web::ServedRequest& served) {
  // Checked before a turn is taken, so that replies without a cause do not use up the limit.
  if (!served.cause) return;
  const auto turn = limit_.take();
  // Told before the failure's own line, and even when that line is to be left out itself.
  tell_left_out(turn.left_out);
  if (turn.write)
    emit("error", failure_line(served.method, served.route, *served.cause, secrets_, served.request_id),
         {{"method", served.method},
          {"route", served.route},
          {"kind", web::kind_label(served.cause->kind)},
          id_field(served.request_id)});
}

void FailureLog::notice(std::string_view message) {
  // Notices draw on the same limit_ as failures, so a burst of them can push failures into the
  // count.
  const auto turn = limit_.take();
  tell_left_out(turn.left_out);
  if (turn.write) emit("warning", notice_line(message, secrets_));
}

// Carries the path where served has the route, and no kind, since the line always says "database".
void FailureLog::unwritten_event(std::string_view method, std::string_view path, std::string_view cause,
                                 std::string_view request_id) {
  const auto turn = limit_.take();
  tell_left_out(turn.left_out);
  if (turn.write)
    emit("error", unwritten_event_line(method, path, cause, secrets_, request_id),
         {{"method", method}, {"path", path}, id_field(request_id)});
}

// Takes no turn, so calling it often costs the failures none of their lines.
void FailureLog::flush() { tell_left_out(limit_.ended_left_out()); }

}  // namespace selatan::service
