// Schema synchronisation and its console report.
#include "platform/orm/sync.hpp"

#include <optional>
#include <set>

#include "platform/log/lines.hpp"
#include "platform/orm/schema.hpp"
#include "platform/orm/schema_lock.hpp"

namespace selatan::orm {
namespace {

const char* tables_sql =
    "SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND table_schema NOT IN "
    "('pg_catalog', 'information_schema')";

std::string columns_sql(const std::string& table) {
  return "SELECT column_name, data_type, is_nullable FROM information_schema.columns where table_schema NOT IN "
         "('pg_catalog', 'information_schema') and table_name = '" +
         table + "'";
}

std::string indent_lines(const std::string& statement) {
  std::string out = "    ";
  for (char c : statement) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string table_named(const ModelInfo& m) { return "table `" + m.table + "`"; }

// One synchronisation on one connection, under the schema lock. Each step gives false once a failure ends the
// work (start-up form).
class Synchronisation {
 public:
  Synchronisation(SchemaLock& lock, const SyncOptions& options) : lock_(lock), opt_(options) {}

  std::optional<Failure> stopped() const { return stop_; }

  bool drop_tables(const std::vector<ModelInfo>& models) {
    for (const auto& m : models) {
      log::out("drop table `" + m.table + "`\n");
      std::string sql = "DROP TABLE IF EXISTS \"" + m.table + "\"";
      if (!exec(sql, "    " + sql + "\n\n", table_named(m)) && stop_) return false;
    }
    return true;
  }

  // The names of the tables that exist; nothing when the lookup ended the work.
  std::optional<std::set<std::string>> existing_tables() {
    std::set<std::string> tables;
    auto r = exec(tables_sql, "");
    if (!r) return stop_ ? std::nullopt : std::optional(tables);
    for (int i = 0; i < r->rows(); ++i)
      if (auto name = r->value(i, 0); !name.empty()) tables.emplace(name);
    return tables;
  }

  bool add_missing_columns(const ModelInfo& m) {
    log::out("table `" + m.table + "` already exists, skip\n");
    std::set<std::string> columns;
    auto r = exec(columns_sql(m.table), "");
    if (!r && stop_) return false;
    if (r)
      for (int i = 0; i < r->rows(); ++i) columns.emplace(r->value(i, 0));
    for (const auto& c : m.columns) {
      if (columns.count(c.name)) continue;
      std::string sql = add_column_statement(m, c);
      log::out("add column `" + c.full_field + "` for table `" + m.table + "`\n");
      if (!exec(sql, "    " + sql + "\n", table_named(m)) && stop_) return false;
    }
    return true;
  }

  bool create_table(const ModelInfo& m) {
    log::out("create table `" + m.table + "` \n");
    std::string sql = create_table_statement(m);
    if (!exec(sql, indent_lines(sql) + "\n", table_named(m)) && stop_) return false;
    if (opt_.verbose) log::out("\n");
    return true;
  }

 private:
  // Runs one statement and prints it (with -v, or always in the start-up form's verbose report) as `shown`; a
  // statement that needs the lock of `waits_for` (a table) waits for it in tries. An error is printed after it
  // and passed over in the command form; in the start-up form it ends the work.
  std::optional<PgResult> exec(const std::string& sql, const std::string& shown, const std::string& waits_for = {}) {
    std::optional<PgResult> r;
    std::string error;
    try {
      r.emplace(waits_for.empty() ? lock_.connection().exec(sql) : lock_.exec(sql, waits_for));
    } catch (const Error& e) {
      error = e.what();
    }
    if (opt_.verbose && !shown.empty()) log::out(shown);
    if (r) return r;
    if (opt_.keep_going) log::out("    " + error + "\n");
    else stop_ = fail(error);
    return std::nullopt;
  }

  SchemaLock& lock_;
  const SyncOptions& opt_;
  std::optional<Failure> stop_;
};

}  // namespace

Result<void> sync_db(Database& db, const std::vector<ModelInfo>& models, const SyncOptions& opt) {
  std::optional<Pool::Lease> lease;
  try {
    lease.emplace(db.pool->acquire());
  } catch (const Error& e) {
    if (!opt.keep_going) return fail(e.what());
    log::out("    " + std::string(e.what()) + "\n");
    return {};
  }
  // What this process sees once the lock is its own: the tables and columns as another process may just have
  // made them.
  Result<void> synced = with_schema_lock(**lease, [&](SchemaLock& lock) -> Result<void> {
    Synchronisation sync(lock, opt);
    if (opt.force && !sync.drop_tables(models)) return *sync.stopped();
    auto tables = sync.existing_tables();
    if (!tables) return *sync.stopped();
    for (const auto& m : models) {
      bool went_on = tables->count(m.table) ? sync.add_missing_columns(m) : sync.create_table(m);
      if (!went_on) return *sync.stopped();
    }
    return {};
  });
  if (!synced && opt.keep_going) {
    log::out("    " + synced.error() + "\n");  // the lock was not taken: nothing was changed
    return {};
  }
  return synced;
}

}  // namespace selatan::orm
