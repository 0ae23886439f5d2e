// The access log's line: one per request, on stderr, when ACCESS_LOG is on.
#pragma once

#include <chrono>
#include <string>

#include "platform/web/server.hpp"

namespace selatan::service {

// "2026-12-17T14:00:00.123Z GET /konsumen/1 200 812 0.412ms\n": the time the reply went out (UTC), the method,
// the path as received (no query, so no parameter's value), the status, the reply's bytes and how long it took.
// Control characters and blanks in the method and path become "?", so a line is always one line of six fields,
// and a seventh, "cut", when the reply did not reach its client whole (the bytes are then those it took).
std::string access_line(const web::ServedRequest& served, std::chrono::system_clock::time_point at);

// The same request as one JSON object (platform/log/json_line.hpp), level "info", its message "GET /konsumen/1 200"
// and its fields: method, route (the template; null when none matched), path, status, bytes, duration_ms,
// request_id, actor and client (null when not known), and "cut": true when the reply did not reach its client whole.
std::string access_json_line(const web::ServedRequest& served, std::chrono::system_clock::time_point at);

}  // namespace selatan::service
