// The schema commands, their flags, usage text and exit statuses.
#include "platform/orm/command.hpp"

#include <cstdlib>

#include "platform/flags/flag_set.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/registry.hpp"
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

[[noreturn]] void usage_and_exit() {
  log::out(usage_text);
  std::exit(2);
}

// Parses the command's flags; a bad flag or help ends the process.
void parse_or_exit(flags::FlagSet& set, const std::vector<std::string>& args) {
  std::string output;
  auto outcome = set.parse(args, output);
  if (outcome == flags::FlagSet::Outcome::Parsed) return;
  log::err(output);
  std::exit(outcome == flags::FlagSet::Outcome::Help ? 0 : 2);
}

void require_alias(const std::string& alias) {
  if (find_database(alias)) return;
  log::err("unknown DataBase alias name " + alias + "\n");
  std::exit(2);
}

void syncdb(const std::vector<std::string>& args) {
  flags::FlagSet set("orm command: syncdb");
  set.text("db", "default", "DataBase alias name");
  set.toggle("force", "drop tables before create");
  set.toggle("v", "verbose info");
  parse_or_exit(set, args);
  require_alias(set.text_value("db"));
  sync_db(set.text_value("db"), SyncOptions{set.toggle_value("force"), set.toggle_value("v"), true});
}

void sqlall(const std::vector<std::string>& args) {
  flags::FlagSet set("orm command: sqlall");
  set.text("db", "default", "DataBase alias name");
  parse_or_exit(set, args);
  require_alias(set.text_value("db"));
  log::out(all_statements(registry().models()));
}

}  // namespace

void run_command_line(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "orm") return;
  bootstrap();
  std::string name = args.size() > 2 ? args[2] : "";
  std::vector<std::string> rest(args.size() > 3 ? args.begin() + 3 : args.end(), args.end());
  if (name == "syncdb") syncdb(rest);
  else if (name == "sqlall") sqlall(rest);
  else if (name.empty() || name == "help") usage_and_exit();
  else {
    log::out("unknown command " + name + "\n");
    usage_and_exit();
  }
  std::exit(0);
}

}  // namespace selatan::orm
