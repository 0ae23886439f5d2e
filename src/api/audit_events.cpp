// The audit events: the request part that names who asked what, the events written after their reply is known,
// and their table.
#include "api/audit_events.hpp"

#include "platform/orm/record_statements.hpp"
#include "platform/orm/schema.hpp"
#include "platform/orm/schema_lock.hpp"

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
  Result<orm::PgResult> asked = c.run(standing);
  if (!asked) return asked.failure();
  if (asked->value(0, 0) == "t") return {};
  // Under the schema lock, the first process to take it makes the table; the others find it made.
  return orm::with_schema_lock(c, [&](orm::SchemaLock& lock) -> Result<void> {
    Result<orm::PgResult> found = lock.connection().run(standing);
    if (!found) return found.failure();
    if (found->value(0, 0) == "t") return {};
    if (Result<orm::PgResult> made = lock.run(orm::create_table_statement(m), "table `" + m.table + "`"); !made)
      return made.failure();
    return {};
  });
}

}  // namespace selatan::api
