// The schema commands, their flags, usage text and exit statuses.
#include "platform/orm/command.hpp"

#include "platform/flags/flag_set.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/lookup_indexes.hpp"
#include "platform/orm/schema.hpp"
#include "platform/orm/sync.hpp"

namespace selatan::orm {
namespace {

const char* usage_text =
    "orm command usage:\n"
    "\n"
    "    syncdb     - auto create tables\n"
    "    sqlall     - print sql of create tables\n"
    "    help       - print this help\n"
    "\n";

int usage(int status) {
  log::out(usage_text);
  return status;
}

// Parses the command's flags and checks the alias they name; the exit status when the command ends there.
std::optional<int> parse(flags::FlagSet& set, const std::vector<std::string>& args, const Database& db) {
  set.text("db", "default", "DataBase alias name");
  const auto parsed = set.parse(args);
  if (!parsed) {
    log::err(parsed.error());
    return 2;
  }
  if (*parsed == flags::FlagSet::Parsed::help) {
    log::err(set.usage());
    return 0;
  }
  if (set.text_value("db") == db.name) return std::nullopt;
  log::err("unknown DataBase alias name " + set.text_value("db") + "\n");
  return 2;
}

int syncdb(const std::vector<std::string>& args, Database& db, const std::vector<ModelInfo>& models) {
  flags::FlagSet set("orm command: syncdb");
  set.toggle("force", "drop tables before create");
  set.toggle("v", "verbose info");
  if (auto status = parse(set, args, db)) return *status;
  // The command form prints every error and goes on, so nothing is left to report.
  (void)sync_db(db, models, SyncOptions{set.toggle_value("force"), set.toggle_value("v"), true});
  return 0;
}

int sqlall(const std::vector<std::string>& args, const Database& db, const std::vector<ModelInfo>& models) {
  flags::FlagSet set("orm command: sqlall");
  if (auto status = parse(set, args, db)) return *status;
  log::out(all_statements(models));
  return 0;
}

// The lookup indexes' statements, or with -apply their making, each statement printed as it is sent. A failure
// is written on stderr and ends the command with status 1: what was made stays, and running it again goes on.
int indexes(const std::vector<std::string>& args, const Database& db, const std::vector<ModelInfo>& models) {
  flags::FlagSet set("orm command: indexes");
  set.toggle("apply", "create the indexes (CONCURRENTLY: the tables stay in use)");
  if (auto status = parse(set, args, db)) return *status;
  if (!set.toggle_value("apply")) {
    for (const std::string& statement : lookup_index_statements(models)) log::out(statement + "\n");
    return 0;
  }
  Result<void> made =
      create_lookup_indexes(db, models, [](std::string_view statement) { log::out(std::string(statement) + "\n"); });
  if (made) return 0;
  log::err("    " + made.error() + "\n");
  return 1;
}

}  // namespace

bool names_command(const std::vector<std::string>& args) { return args.size() >= 2 && args[1] == "orm"; }

int run_command(const std::vector<std::string>& args, Database& db, const std::vector<ModelInfo>& models) {
  std::string name = args.size() > 2 ? args[2] : "";
  std::vector<std::string> rest(args.size() > 3 ? args.begin() + 3 : args.end(), args.end());
  if (name == "syncdb") return syncdb(rest, db, models);
  if (name == "sqlall") return sqlall(rest, db, models);
  if (name == "indexes") return indexes(rest, db, models);
  if (name.empty() || name == "help") return usage(2);
  log::out("unknown command " + name + "\n");
  return usage(2);
}

}  // namespace selatan::orm
