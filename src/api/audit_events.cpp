// The audit events: the request part that names who asked what, the events written after their reply is known,
// and their table.
#include "api/audit_events.hpp"

#include "platform/orm/record_statements.hpp"
#include "platform/orm/schema.hpp"

namespace selatan::api {

Read<Trail> Trail::read(const web::Context& ctx) {
  Trail trail;
  AuditEvents& e = trail.asked;
  e.Actor = ctx.actor;
  e.Method = ctx.request.method;
  e.Path = ctx.request.path;
  e.Request_id = ctx.request_id;
  e.Client = ctx.client;
  return trail;
}

AuditEvents Trail::answered(int status) const {
  AuditEvents event = asked;
  event.Status = status;
  return event;
}

boost::asio::awaitable<void> AuditLog::write(const Trail& trail, int status) const {
  AuditEvents event = trail.answered(status);
  Result<int64_t> written = co_await records_.insert(event);
  if (!written && unwritten_) unwritten_(event, written.error());
}

Result<void> make_audit_table(orm::Connection& c) {
  const orm::ModelInfo& m = orm::info<AuditEvents>();
  const std::string standing = "SELECT to_regclass('" + orm::quoted(m.table) + "') IS NOT NULL";
  for (int failures = 0;;) {
    Result<orm::PgResult> found = c.run(standing);
    if (!found) return found.failure();
    if (found->value(0, 0) == "t") return {};
    // A table made by another instance in the meantime fails the CREATE's unique index; the next look finds it.
    if (Result<orm::PgResult> made = c.run(orm::create_table_statement(m)); !made && ++failures > 2)
      return made.failure();
  }
}

}  // namespace selatan::api
