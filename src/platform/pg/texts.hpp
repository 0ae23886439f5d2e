// The texts of this layer's own failures, and the server's or client's error as one line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

struct pg_conn;
struct pg_result;

namespace selatan::pg {

// Opens the failure of a query that never reached the server: its connection had broken before it went out, so
// it may be sent again on another connection.
inline constexpr std::string_view not_sent_text = "not sent: ";
inline bool never_sent(const std::string& failure) { return failure.starts_with(not_sent_text); }

// The failure of a failed statement: "ERROR: integer out of range (SQLSTATE 22003)" when the server sent its
// fields, else the client's text as one line.
std::string error_text(const pg_conn* conn, const pg_result* r);
// The client's text of the connection's last error, as one line.
std::string client_text(const pg_conn* conn);

// A failure that ended the server's session (a backend ended by an operator, a server shutting down or starting
// up, a connection failure): the connection is lost, though libpq may not have seen its end yet.
inline bool session_ended(const std::string& failure) {
  return failure.starts_with("FATAL: ") || failure.starts_with("PANIC: ") ||
         failure.find("(SQLSTATE 57P0") != std::string::npos || failure.find("(SQLSTATE 08") != std::string::npos;
}

std::string deadline_text(std::chrono::milliseconds deadline);
// A read given up at its deadline before the server started on it (its connection still opening, draining, or
// busy with statements ahead of it).
std::string unanswered_text(std::chrono::milliseconds deadline);
std::string connect_deadline_text(std::chrono::milliseconds deadline);
std::string cancel_failed_text(std::string_view why);
std::string not_stopped_text(std::chrono::milliseconds grace);
// A write whose connection ended before its commit was heard of, and whose fate the server could not tell.
inline constexpr std::string_view verdict_unknown_text_opening = "the write's outcome is unknown: ";
std::string verdict_unknown_text(std::string_view lost, std::string_view why);
// Why: the connection that the write went out on never learned which server it reached.
inline constexpr std::string_view unknown_server_text = "the server it was sent to did not tell its identity";
// Why: the server that answers now is another (another cluster, or a standby promoted since, on a new timeline).
inline constexpr std::string_view other_server_text =
    "the server answering now is not the one it was sent to (its system identifier or timeline differs)";
inline constexpr std::string_view closed_text = "the connection was closed";
// A read that waited behind a statement its connection had heard nothing of for a while, and that the server had
// not started on: it was taken back, to go out on another connection.
inline constexpr std::string_view moved_text = "the read waited behind a stalled statement and was taken back";
inline constexpr std::string_view aborted_text =
    "the statement was not run: a statement before it in its pipeline failed";
inline constexpr std::string_view out_of_step_text = "the server's replies fell out of step with the statements sent";

}  // namespace selatan::pg
