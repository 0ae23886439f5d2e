// Schema synchronisation and its console report.
#include "platform/orm/sync.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "platform/log/lines.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/registry.hpp"
#include "platform/orm/schema.hpp"

namespace selatan::orm {

void bootstrap() {
  registry().close();
  if (find_database("default")) return;
  log::out("must have one register DataBase alias named `default`\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  log::err("stack trace:\n");
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::exit(2);
}

namespace {

const char* tables_sql =
    "SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND table_schema NOT IN "
    "('pg_catalog', 'information_schema')";

std::string indent_lines(const std::string& statement) {
  std::string out = "    ";
  for (char c : statement) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::optional<std::string> sync_db(const std::string& alias, const SyncOptions& opt) {
  bootstrap();
  Database* db = find_database(alias);
  if (!db) return "unknown DataBase alias name " + alias;
  const auto& models = registry().models();

  // Runs one statement and prints it (with -v, or always in the start-up form's verbose report) through `shown`.
  // An error is printed after it and passed over in the command form; in the start-up form it ends the work.
  std::optional<std::string> stop;
  auto exec = [&](Pool::Lease& conn, const std::string& sql, const std::string& shown) -> std::optional<Result> {
    std::optional<Result> r;
    std::string error;
    try {
      r.emplace(conn->exec(sql));
    } catch (const Error& e) {
      error = e.what();
    }
    if (opt.verbose && !shown.empty()) log::out(shown);
    if (r) return r;
    if (opt.keep_going) log::out("    " + error + "\n");
    else stop = error;
    return std::nullopt;
  };

  std::optional<Pool::Lease> lease;
  try {
    lease.emplace(db->pool->acquire());
  } catch (const Error& e) {
    if (!opt.keep_going) return e.what();
    log::out("    " + std::string(e.what()) + "\n");
    return std::nullopt;
  }
  auto& conn = *lease;

  if (opt.force) {
    for (const auto& m : models) {
      log::out("drop table `" + m.table + "`\n");
      std::string sql = "DROP TABLE IF EXISTS \"" + m.table + "\"";
      if (!exec(conn, sql, "    " + sql + "\n\n") && stop) return stop;
    }
  }

  std::set<std::string> tables;
  if (auto r = exec(conn, tables_sql, "")) {
    for (int i = 0; i < r->rows(); ++i)
      if (auto name = r->value(i, 0); !name.empty()) tables.emplace(name);
  } else if (stop) {
    return stop;
  }

  for (const auto& m : models) {
    if (tables.count(m.table)) {
      log::out("table `" + m.table + "` already exists, skip\n");
      std::set<std::string> columns;
      auto r = exec(conn, "SELECT column_name, data_type, is_nullable FROM information_schema.columns where "
                          "table_schema NOT IN ('pg_catalog', 'information_schema') and table_name = '" +
                              m.table + "'",
                    "");
      if (!r && stop) return stop;
      if (r)
        for (int i = 0; i < r->rows(); ++i) columns.emplace(r->value(i, 0));
      for (const auto& c : m.columns) {
        if (columns.count(c.name)) continue;
        std::string sql = add_column_statement(m, c);
        log::out("add column `" + c.full_field + "` for table `" + m.table + "`\n");
        if (!exec(conn, sql, "    " + sql + "\n") && stop) return stop;
      }
      continue;
    }
    log::out("create table `" + m.table + "` \n");
    std::string sql = create_table_statement(m);
    if (!exec(conn, sql, indent_lines(sql) + "\n") && stop) return stop;
    if (opt.verbose) log::out("\n");
  }
  return std::nullopt;
}

}  // namespace selatan::orm
