// The start-up wiring, step by step.
#include "connects/Connection.hpp"

#include "connects/Cors.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/command.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/sync.hpp"

namespace selatan::connects {

// Each step relies on those before it: the driver name "postgres" must exist before the database
// that uses it, and the alias "default" before the synchronisation. The command line runs last, on
// a synchronised schema, because it may end the process.
void Connects(const Settings& settings, const std::vector<std::string>& args, web::App& app) {
  log::debug("Filters init... ");
  app.insert_filter("*", web::FilterStage::BeforeRouter, web::cors_filter(cors_settings(settings.cors_origins)));
  orm::register_driver("postgres", orm::Dialect::Postgres);
  orm::register_database("default", "postgres", settings.connection_text());
  orm::sync_db("default", orm::SyncOptions{.force = false, .verbose = true, .keep_going = false});
  orm::run_command_line(args);
}

}  // namespace selatan::connects
