// The service's entry and composition root: settings, the records, the web application, the database and its
// schema, the API listener, then the nightly greeting on its schedule until a stop signal.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nightly/greetings.hpp"
#include "operations/routes.hpp"
#include "platform/cron/scheduler.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/database.hpp"
#include "platform/pg/thread_connections.hpp"
#include "platform/web/bearer_token.hpp"
#include "platform/web/server.hpp"
#include "service/access_log.hpp"
#include "service/api.hpp"
#include "service/cors_settings.hpp"
#include "service/failure_log.hpp"
#include "service/settings.hpp"
#include "service/start_up.hpp"
#include "service/stop_signal.hpp"

namespace {

// Each thread would take a malloc arena of its own by default; a few shared arenas keep the resident size close
// to what requests use. Blocks up to 32 MiB (a listing's reply, its records) come from the arenas, and up to
// 32 MiB of freed space stays there for the next request instead of going back to the system and being faulted
// in afresh, page by page (a listing's pages cost more to fault in than to fill).
void tune_malloc() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

// What the arenas keep after a burst of large replies goes back to the system every few seconds, so that the
// resident size returns to where it was once the burst is over.
void return_free_memory_periodically() {
  std::thread([] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      malloc_trim(0);
    }
  }).detach();
}

// Each kept-alive client holds a descriptor: allow as many as the host lets this process have.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A failed start-up step: its text on stderr, exit status 2.
int stop_start_up(const std::string& message) {
  selatan::log::err(message + "\n");
  return 2;
}

// The readiness probe's database check answers within this, or counts as timed out.
constexpr std::chrono::seconds ready_limit{1};

// What the handlers run on besides the I/O threads: the database's pipelined connections (a few per I/O thread),
// threads for the broker's blocking publications, and one for building workbooks; and the probes.
struct HandlerResources {
  selatan::pg::ThreadConnections connections;
  boost::asio::thread_pool publishing{4};
  boost::asio::thread_pool exporting{1};
  selatan::operations::Probes probes{connections, ready_limit};
  selatan::operations::Metrics metrics{connections.usage()};
  selatan::operations::ApiDocument document;

  explicit HandlerResources(const selatan::service::Settings& settings)
      : connections(selatan::pg::Settings{.conninfo = settings.connection_text(),
                                          .query_deadline = settings.db_statement_timeout},
                    settings.db_connections_per_thread) {}
};

// The API's handlers on the database and the broker, replying in the application's JSON style, and their routes;
// a route the router refuses ends the start-up.
std::optional<int> route_api(selatan::web::App& app, std::optional<selatan::service::Api>& handlers,
                             HandlerResources& resources, const selatan::orm::Database& db,
                             const selatan::service::Settings& settings) {
  using namespace selatan;
  const selatan::api::Replies replies(web::JsonReplies::for_run_mode(app.run_mode()));
  const pg::Records records(resources.connections, db.zone);
  handlers.emplace(service::Api{
      .konsumen = konsumen::Handlers(records,
                                     konsumen::Messages(settings.broker,
                                                        [&metrics = resources.metrics](bool published) {
                                                          metrics.published(published);
                                                        }),
                                     replies, "static/excel",
                                     resources.publishing.get_executor(), resources.exporting.get_executor()),
      .transaksi_details = transaksi_detail::Handlers(records, replies),
      .transaksi = transaksi::Handlers(records, replies)});
  try {
    service::add_routes(app.router(), *handlers, replies);
    api::add_routes(app.router(), operations::probe_routes, resources.probes, replies);
    api::add_routes(app.router(), operations::metrics_routes, resources.metrics, replies);
    api::add_routes(app.router(), operations::document_routes, resources.document, replies);
  } catch (const web::RouteError& e) {
    return stop_start_up(std::string("selatan: ") + e.what());
  }
  api::ApiDescription description("selatan", SELATAN_VERSION);
  service::describe_routes(description);
  description.add(operations::probe_routes);
  description.add(operations::metrics_routes);
  description.add(operations::document_routes);
  resources.document.set(description.json());
  return std::nullopt;
}

// The server's report of a reply, as the metrics count it.
selatan::operations::ServedReply counted(const selatan::web::ServedRequest& served) {
  return {.route = served.route,
          .method = served.method,
          .status = served.status,
          .took = served.took,
          .cut = served.cut,
          .failure = served.cause ? selatan::web::kind_label(served.cause->kind) : std::string_view()};
}

// Each reply that went out is counted, and logged on stderr when the settings ask for it; a failure's cause is
// written on stderr.
std::function<void(const selatan::web::ServedRequest&)> on_served(selatan::operations::Metrics& metrics,
                                                                    selatan::service::FailureLog& failures,
                                                                    const selatan::service::Settings& settings) {
  return [&metrics, &failures, log = settings.access_log](const selatan::web::ServedRequest& served) {
    metrics.served(counted(served));
    if (log) selatan::log::err(selatan::service::access_line(served, std::chrono::system_clock::now()));
    failures.served(served);
  };
}

// The failures' causes never show a password or the token.
std::vector<std::string> secrets(const selatan::service::Settings& settings) {
  return {settings.db_password, settings.broker.password, settings.api_token, settings.mail.relay.password};
}

// The count of the failures whose lines were left out is written once their second is over, even when no other
// failure follows. The thread lives as long as the process.
void tell_left_out_failures(selatan::service::FailureLog& failures) {
  std::thread([&failures] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      failures.flush();
    }
  }).detach();
}

// Requests must carry the access token when the settings set one; the probes and the metrics need none.
void require_token(selatan::web::App& app, const selatan::service::Settings& settings) {
  using namespace selatan;
  if (settings.api_token.empty()) return;
  app.insert_filter("*", web::FilterStage::BeforeRouter,
                    web::bearer_token_filter(settings.api_token, operations::open_paths(),
                                             web::JsonReplies::for_run_mode(app.run_mode()).text("Unauthorized", 401)));
}

// Serves the API where the settings say; an unusable address ends the start-up.
std::optional<int> serve_api(std::optional<selatan::web::Server>& server, const selatan::web::App& api,
                             HandlerResources& resources, selatan::service::FailureLog& failures,
                             const selatan::service::Settings& settings) {
  using namespace selatan;
  if (settings.http_addr == "off") return std::nullopt;
  server.emplace(api, web::ServerOptions{.address = settings.http_addr,
                                         .reply_memory_limit = settings.reply_memory_limit_mib << 20,
                                         .header_timeout = settings.http_header_timeout,
                                         .max_connections = settings.http_max_connections,
                                         .on_thread_start =
                                             [&resources](const boost::asio::any_io_executor& executor) {
                                               resources.connections.open_here(executor);
                                             },
                                         .on_served = on_served(resources.metrics, failures, settings)});
  if (auto started = server->start(); !started)
    return stop_start_up("selatan: cannot serve the API: " + started.error());
  if (settings.api_token.empty() && !server->loopback_only())
    log::err("selatan: warning: the API is served on " + settings.http_addr +
             " without API_TOKEN: whoever reaches it reads and writes every record\n");
  const std::string& addr = settings.http_addr;
  log::info("http server Running on http://" + addr.substr(0, addr.rfind(':') + 1) + std::to_string(server->port()));
  return std::nullopt;
}

// Runs the nightly greeting on its schedule until SIGINT or SIGTERM, once per activation across the instances
// that share the database; a run in progress is not awaited.
void greet_nightly_until_stop(selatan::orm::Database& db, const selatan::service::Settings& settings,
                              selatan::operations::Metrics& metrics) {
  using namespace selatan;
  cron::Scheduler scheduler(settings.notify_zone);
  // The schedule was read when the settings were, so it is known to be good.
  (void)scheduler.add(settings.notify_schedule,
                      cron::Scheduler::Job([&db, &settings, &metrics](std::chrono::sys_seconds activation) {
                        const auto started = std::chrono::system_clock::now();
                        const auto steady_start = std::chrono::steady_clock::now();
                        if (auto tally = nightly::greet_once_per_activation(db, settings.mail, settings.instance_name,
                                                                            activation, settings.notify_zone))
                          metrics.nightly_run({.started = started,
                                               .took = std::chrono::steady_clock::now() - steady_start,
                                               .sent = tally->sent,
                                               .failed = tally->failed,
                                               .read = tally->read});
                      }));
  scheduler.start();
  service::wait_for_stop_signal();
  scheduler.stop();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace selatan;
  service::block_stop_signals();
  raise_descriptor_limit();
  tune_malloc();
  return_free_memory_periodically();
  std::vector<std::string> args(argv, argv + argc);

  service::Settings settings;
  try {
    settings = service::Settings::from_environment();
  } catch (const std::runtime_error& e) {  // a missing or unusable setting
    return stop_start_up(e.what());
  }
  auto records = service::record_registry();
  if (!records) {
    log::out(records.error() + "\n");
    return 2;
  }

  std::optional<web::App> api;
  try {
    api.emplace(web::load_config());
  } catch (const std::runtime_error& e) {  // an unreadable configuration file
    return stop_start_up(std::string("selatan: ") + e.what());
  }
  log::debug("Filters init... ");
  api->insert_filter("*", web::FilterStage::BeforeRouter,
                     web::cors_filter(service::cors_settings(settings.cors_origins)));
  require_token(*api, settings);

  auto db = service::open_database(settings, *records);
  if (!db) return 2;
  if (auto status = service::prepare_schema(*db, *records, args)) return *status;
  HandlerResources resources(settings);
  std::optional<service::Api> handlers;
  if (auto status = route_api(*api, handlers, resources, *db, settings)) return *status;

  service::FailureLog failures(secrets(settings));
  std::optional<web::Server> server;
  if (auto status = serve_api(server, *api, resources, failures, settings)) return *status;
  tell_left_out_failures(failures);
  greet_nightly_until_stop(*db, settings, resources.metrics);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
