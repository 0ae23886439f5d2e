// Failure texts of pipelined connections.
#include "platform/pg/texts.hpp"

#include <libpq-fe.h>

#include "platform/orm/connection.hpp"

namespace selatan::pg {

std::string error_text(const pg_conn* conn, const pg_result* r) {
  if (r) {
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    // session_ended() searches this text for a leading "FATAL: " or "PANIC: " and for "(SQLSTATE
    // 57P0" or "(SQLSTATE 08", so the layout must change in both places together.
    if (primary)
      return std::string(severity ? severity : "ERROR") + ": " + primary +
             (code ? " (SQLSTATE " + std::string(code) + ")" : "");
    // Without a primary message field, as in a result that libpq made itself, the result's whole
    // message serves; if that is empty too, the connection's last error does.
    std::string text = orm::one_line(PQresultErrorMessage(r));
    if (!text.empty()) return text;
  }
  return client_text(conn);
}

std::string client_text(const pg_conn* conn) {
  // A null connection counts as one without an error text, so the caller never gets an empty
  // failure.
  std::string text = conn ? orm::one_line(PQerrorMessage(conn)) : std::string();
  return text.empty() ? "the connection to the server was lost" : text;
}

std::string deadline_text(std::chrono::milliseconds deadline) {
  return "the statement ran past its deadline of " + std::to_string(deadline.count()) + " ms and was cancelled";
}

std::string unanswered_text(std::chrono::milliseconds deadline) {
  return "the statement got no answer within its deadline of " + std::to_string(deadline.count()) + " ms";
}

std::string connect_deadline_text(std::chrono::milliseconds deadline) {
  return "could not connect to the server within " + std::to_string(deadline.count()) + " ms";
}

// The view is copied into a string because operator+ does not join a std::string and a
// string_view.
std::string cancel_failed_text(std::string_view why) {
  return "a statement ran past its deadline and could not be cancelled: " + std::string(why);
}

std::string not_stopped_text(std::chrono::milliseconds grace) {
  return "a statement ran past its deadline and had not stopped " + std::to_string(grace.count()) +
         " ms after it was cancelled";
}

// With closed_text and unknown_server_text this ends "the connection was closed; the server it was
// sent to did not tell its identity".
std::string verdict_unknown_text(std::string_view lost, std::string_view why) {
  return std::string(verdict_unknown_text_opening) + std::string(lost) + "; " + std::string(why);
}

}  // namespace selatan::pg
