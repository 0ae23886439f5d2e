// The start-up steps and their texts.
#include "service/start_up.hpp"

#include <execinfo.h>
#include <unistd.h>

#include "konsumen/records.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/command.hpp"
#include "platform/orm/sync.hpp"
#include "transaksi/records.hpp"
#include "transaksi_detail/records.hpp"

namespace selatan::service {
namespace {

// The module path that the records' full names carry in the schema texts.
constexpr std::string_view records_module = "selatan/models";

// The alias the database texts print.
constexpr std::string_view database_alias = "default";

void print_call_stack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  log::err("stack trace:\n");
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

Result<orm::Registry> record_registry() {
  orm::Registry records;
  try {
    records.add(orm::model_info<konsumen::Konsumens>(records_module));
    records.add(orm::model_info<transaksi::Transaksis>(records_module));
    records.add(orm::model_info<transaksi_detail::Transaksi_details>(records_module));
  } catch (const orm::RegistryError& e) {
    return fail(e.what());
  }
  return records;
}

std::unique_ptr<orm::Database> open_database(const Settings& settings, orm::Registry& records) {
  auto db = orm::Database::open(std::string(database_alias), settings.connection_text());
  records.close();
  if (db) return std::move(*db);
  log::out("must have one register DataBase alias named `" + std::string(database_alias) + "`\n");
  print_call_stack();
  return nullptr;
}

std::optional<int> prepare_schema(orm::Database& db, const orm::Registry& records,
                                  const std::vector<std::string>& args) {
  // The start-up form stops at the first failed statement and reports nothing more: the service goes on, and
  // the requests that need the missing table or column answer with their own error.
  (void)orm::sync_db(db, records.models(), orm::SyncOptions{.force = false, .verbose = true, .keep_going = false});
  return orm::run_command_line(args, db, records.models());
}

}  // namespace selatan::service
