// The causes of the requests answered "Error" (500, 503 or 504), and the database client's own messages while
// serving, on stderr, so that an operator can tell why a request failed:
//   selatan: GET /konsumen/:id failed: database: ERROR: relation "konsumens" does not exist (SQLSTATE 42P01)
// one line per failure, at most ten a second: under an outage the lines beyond those are left out and counted,
// and one line tells how many, "selatan: 37 more failures not shown", with the next line written or, when none
// comes, at the next flush once their second is over. The secrets the log is given (the database's and the
// broker's passwords, the API token) are written as "***" wherever a cause's text holds one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/json_line.hpp"
#include "platform/log/rate_limit.hpp"
#include "platform/web/failure_cause.hpp"
#include "platform/web/server.hpp"

namespace selatan::service {

// The failure's line: the method and the route's template as the server saw them (control characters and blanks
// as "?"), the cause's kind and its text on one line (control characters as blanks), every secret as "***", and
// the request's id (the reply's X-Request-Id) when it has one: "... failed: database: lost (request 4bf9...)".
std::string failure_line(std::string_view method, std::string_view route, const web::FailureCause& cause,
                         const std::vector<std::string>& secrets, std::string_view request_id = {});
// The line of an audit event that could not be written (the reply went out as it was), with the request's id:
//   selatan: POST /konsumen/ audit event not written: database: ERROR: ... (request 4bf9...)
std::string unwritten_event_line(std::string_view method, std::string_view path, std::string_view cause,
                                 const std::vector<std::string>& secrets, std::string_view request_id = {});
// The line that counts the failures left out.
std::string left_out_line(std::uint64_t count);
// The line of a message of the database's client library (a notice of the server, a backend's last words when it
// is ended): "selatan: database says: FATAL:  terminating connection due to administrator command", on one line,
// every secret as "***".
std::string notice_line(std::string_view message, const std::vector<std::string>& secrets);

class FailureLog {
 public:
  static constexpr std::size_t lines_per_second = 10;
  using Write = std::function<void(std::string_view line)>;

  // secrets: texts never to be written (empty ones are ignored); write: where the lines go (stderr by default);
  // format: json writes each line as the message of a JSON object, level "error" ("warning" for the database's
  // messages and the count of lines left out), with the request's method, route (or path), request_id and the
  // cause's kind as its fields.
  explicit FailureLog(std::vector<std::string> secrets, Write write = nullptr,
                      log::RateLimit::Clock clock = [] { return std::chrono::steady_clock::now(); },
                      log::Format format = log::Format::text);

  // A reply that went out: a line when its handler gave the cause of a failure. Called on the I/O threads.
  void served(const web::ServedRequest& served);
  // A message of the database's client library, under the same limit as the failures' lines. Called on any thread.
  void notice(std::string_view message);
  // An audit event that could not be written, under the same limit. Called on the I/O threads.
  void unwritten_event(std::string_view method, std::string_view path, std::string_view cause,
                       std::string_view request_id);
  // Tells of the failures left out in a second that is over, if any.
  void flush();

 private:
  // A line in the log's format.
  void emit(std::string_view level, const std::string& line, const std::vector<log::Field>& fields = {});
  void tell_left_out(std::uint64_t count);

  std::vector<std::string> secrets_;
  Write write_;
  log::Format format_;
  log::RateLimit limit_;
};

}  // namespace selatan::service
