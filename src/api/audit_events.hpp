// The audit trail: one event per write and export, in the table "audit_events", described once here (the
// statements, the mapping and the table's schema come from the description):
//   at          when the event was written (the service's clock)
//   actor       who asked, as the access filters named them (web::Context::actor): the credential's name, or
//               "anonymous" when no credential is configured
//   method, path the request's method as it came and its path (percent-encoded, without the query)
//   status      the reply's status
//   request_id  the reply's X-Request-Id
//   client      the peer's address
// A database write brings its event in its own statement (record_writes.hpp), so a write answered 200 has exactly
// one and a write that did not happen none; a consumer write and an export write theirs once their reply's status
// is known (AuditLog). The table is made when the service starts serving, never by the start-up's schema report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/refusal.hpp"
#include "platform/orm/connection.hpp"
#include "platform/pg/records.hpp"
#include "platform/record/describe.hpp"
#include "platform/web/context.hpp"

namespace selatan::api {

struct AuditEvents {
  int64_t Id = 0;
  Time At;
  std::string Actor;
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  std::string Request_id;
  std::string Client;

  static constexpr std::string_view TableName() { return "audit_events"; }
  static constexpr std::string_view Name() { return "AuditEvents"; }
  static constexpr auto fields() {
    using record::field;
    return std::tuple{field("Id", &AuditEvents::Id, "auto;pk"),
                      field("At", &AuditEvents::At, "auto_now_add;type(datetime)"),
                      field("Actor", &AuditEvents::Actor),
                      field("Method", &AuditEvents::Method),
                      field("Path", &AuditEvents::Path),
                      field("Status", &AuditEvents::Status),
                      field("Request_id", &AuditEvents::Request_id),
                      field("Client", &AuditEvents::Client)};
  }
};

// A request part: who asked what, for the audit event of a write or an export. Never refuses.
struct Trail {
  AuditEvents asked;  // every column but the time and the status

  static Read<Trail> read(const web::Context& ctx);
  // The event of the request answered with that status.
  AuditEvents answered(int status) const;
};

// Writes the event of a request whose outcome is known, as an insert of its own; a failed insert changes
// nothing of the reply and is told to `unwritten` (the event and the database's text).
class AuditLog {
 public:
  using Unwritten = std::function<void(const AuditEvents& event, std::string_view cause)>;

  AuditLog(pg::Records records, Unwritten unwritten) : records_(records), unwritten_(std::move(unwritten)) {}

  boost::asio::awaitable<void> write(const Trail& trail, int status) const;

 private:
  pg::Records records_;
  Unwritten unwritten_;
};

// Makes the table when it is missing (asking first, so that nothing is printed start after start), under the
// schema lock (platform/orm/schema_lock.hpp): of instances starting at the same moment, one makes it.
Result<void> make_audit_table(orm::Connection& c);

}  // namespace selatan::api
