// The start-up chain and the texts of its steps.
#include "service/start_up.hpp"

#include <execinfo.h>

#include <cstdlib>

#include "konsumen/records.hpp"
#include "platform/log/json_line.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/command.hpp"
#include "platform/orm/registry.hpp"
#include "platform/orm/sync.hpp"
#include "transaksi/records.hpp"
#include "transaksi_detail/records.hpp"

namespace selatan::service {
namespace {

// The module path that the records' full names carry in the schema texts.
constexpr std::string_view records_module = "selatan/models";

// The alias the database texts print.
constexpr std::string_view database_alias = "default";

// The persistent records in the order of all schema work, their full names under "selatan/models".
Result<orm::Registry> record_registry() {
  orm::Registry records;
  for (auto added : {records.add(orm::model_info<konsumen::Konsumens>(records_module)),
                     records.add(orm::model_info<transaksi::Transaksis>(records_module)),
                     records.add(orm::model_info<transaksi_detail::Transaksi_details>(records_module))})
    if (!added) return added.failure();
  return records;
}

// "stack trace:" and the frames of the calling thread, one per line.
std::string call_stack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string text = "stack trace:";
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; symbols && i < n; ++i) text += std::string("\n") + symbols[i];
  std::free(symbols);
  return text;
}

// Opens the database under the alias "default" and closes the registry. When the database cannot be reached,
// prints "must have one register DataBase alias named `default`" on stdout and fails with the call stack.
Result<std::unique_ptr<orm::Database>> open_database(const Settings& settings, orm::Registry& records) {
  auto db = orm::Database::open(std::string(database_alias), settings.connection_text());
  records.close();
  if (db) return std::move(*db);
  log::out("must have one register DataBase alias named `" + std::string(database_alias) + "`\n");
  return fail(call_stack());
}

}  // namespace

Result<Started> start(const Settings& settings, const std::vector<std::string>& args) {
  Result<orm::Registry> records = record_registry();
  if (!records) {
    log::out(records.error() + "\n");
    return fail("");  // its text is the line above
  }
  log::debug("Filters init... ");
  Result<std::unique_ptr<orm::Database>> db = open_database(settings, *records);
  if (!db) return db.failure();

  // The start-up form stops at the first failed statement and reports nothing more: the service goes on, and
  // the requests that need the missing table or column answer with their own error.
  (void)orm::sync_db(**db, records->models(), orm::SyncOptions{.force = false, .verbose = true, .keep_going = false});
  if (orm::names_command(args)) return Started{CommandRan{orm::run_command(args, **db, records->models())}};

  // A credentials' file or key set that cannot be read again while serving is told on stderr, in the log's format.
  const auto write = [format = settings.log_format](std::string_view line) {
    log::err(log::formatted_line(format, "error", line));
  };
  std::unique_ptr<AccessCredentials> access;
  if (!settings.api_token.empty() || !settings.api_tokens_file.empty() || !settings.jwt_keys_file.empty()) {
    auto opened = AccessCredentials::open(settings.api_tokens_file, settings.api_token, write);
    if (!opened) return opened.failure();
    access = std::move(*opened);
  }
  std::unique_ptr<SignedTokens> signed_tokens;
  if (!settings.jwt_keys_file.empty()) {
    auto opened = SignedTokens::open(settings.jwt_keys_file,
                                     jwt::Expectations{.audience = settings.jwt_audience, .issuer = settings.jwt_issuer},
                                     write);
    if (!opened) return opened.failure();
    signed_tokens = std::move(*opened);
  }
  auto running = std::make_unique<Running>(settings, std::move(*db), std::move(access), std::move(signed_tokens));
  if (Result<void> routed = running->route(); !routed) return fail("selatan: " + routed.error());
  if (Result<void> served = running->serve(); !served) return served.failure();
  return Started{std::move(running)};
}

}  // namespace selatan::service
