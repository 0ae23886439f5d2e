// The service's parts composed: handlers on the database and the broker, their routes, the server and the
// nightly schedule.
#include "service/running.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/audit_events.hpp"
#include "api/idempotency_keys.hpp"
#include "api/openapi.hpp"
#include "nightly/greetings.hpp"
#include "platform/cron/scheduler.hpp"
#include "platform/log/json_line.hpp"
#include "platform/log/lines.hpp"
#include "platform/web/bearer_token.hpp"
#include "platform/web/cors.hpp"
#include "platform/web/plain_error.hpp"
#include "service/access_log.hpp"
#include "service/cors_settings.hpp"
#include "service/routes.hpp"
#include "service/stop_signal.hpp"

namespace selatan::service {
namespace {

// The readiness probe's database check answers within this, or counts as timed out.
constexpr std::chrono::seconds ready_limit{1};

// Where the workbooks are saved, as the texts name it.
constexpr const char* export_folder = "static/excel";

// The server's report of a reply, as the metrics count it.
operations::ServedReply counted(const web::ServedRequest& served) {
  return {.route = served.route,
          .method = served.method,
          .status = served.status,
          .took = served.took,
          .cut = served.cut,
          .failure = served.cause ? web::kind_label(served.cause->kind) : std::string_view()};
}

// Each reply that went out is counted, and logged on stderr when the settings ask for it; a failure's cause is
// written on stderr.
std::function<void(const web::ServedRequest&)> on_served(operations::Metrics& metrics, FailureLog& failures,
                                                         const Settings& settings) {
  return [&metrics, &failures, log = settings.access_log, json = settings.log_format == log::Format::json](
             const web::ServedRequest& served) {
    metrics.served(counted(served));
    if (log) {
      const auto now = std::chrono::system_clock::now();
      log::err(json ? access_json_line(served, now) : access_line(served, now));
    }
    failures.served(served);
  };
}

// The failures' causes never show a password or the token.
std::vector<std::string> secrets(const Settings& settings) {
  return {settings.db_password, settings.broker.password, settings.api_token, settings.mail.relay.password};
}

// The count of the failures whose lines were left out is written once their second is over, even when no other
// failure follows. The thread lives as long as the process.
void tell_left_out_failures(FailureLog& failures) {
  std::thread([&failures] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      failures.flush();
    }
  }).detach();
}

// The idempotency keys past their retention are removed when the service starts serving and then every minute, by
// every instance: their batches skip the rows another one is removing. A failure is a line on stderr and the
// next round tries again.
constexpr std::chrono::seconds key_removal_period{60};

std::jthread remove_expired_keys_until_stop(orm::Database& db, std::chrono::hours retention, log::Format format) {
  return std::jthread([&db, retention, format](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any woken;
    while (!stop.stop_requested()) {
      Result<int64_t> removed = orm::with_connection(
          db, [retention](orm::Connection& c) { return api::remove_expired_keys(c, retention); });
      if (!removed)
        log::err(log::formatted_line(format, "error",
                                     "selatan: expired idempotency keys cannot be removed: " + removed.error()));
      std::unique_lock lock(m);
      woken.wait_for(lock, stop, key_removal_period, [] { return false; });
    }
  });
}

// The connections that listings, the export and the page ranges read on when DB_READ_HOSTS names replicas; none
// (they read on the service's own connections) otherwise.
std::unique_ptr<pg::ThreadConnections> replica_connections(const Settings& settings,
                                                           const pg::ConnectionOptions& like) {
  const std::string text = settings.reading_connection_text();
  if (text.empty()) return nullptr;
  pg::ConnectionOptions options = like;
  options.conninfo = text;
  // A replica that lets no connection through within first_deadline (silent: its host or network gone) is passed
  // over for the servers that take writes.
  options.fallback_conninfo = like.conninfo;
  return std::make_unique<pg::ThreadConnections>(std::move(options), settings.db_connections_per_thread);
}

// A replica that lets no connection through within this is passed over for the next server of the list.
constexpr int replica_connect_timeout_s = 2;

// The messages of the database's client library while serving go where the failures' lines go, under their limit.
std::unique_ptr<orm::Database> with_notices(std::unique_ptr<orm::Database> db, FailureLog& failures) {
  db->pool->set_notices([&failures](std::string_view m) { failures.notice(m); });
  return db;
}

// The database that the nightly run reads its pages' consumers on when DB_READ_HOSTS names replicas (a replica
// that cannot be reached sends them to the primary); none otherwise. Its connections are made when first needed,
// in the primary's zone.
std::unique_ptr<orm::Database> replica_database(const Settings& settings, const orm::Database& primary,
                                                FailureLog& failures) {
  std::string text = settings.reading_connection_text();
  if (text.empty()) return nullptr;
  auto db = std::make_unique<orm::Database>();
  db->name = primary.name;
  db->zone = primary.zone;
  db->pool = std::make_unique<orm::Pool>(text, primary.pool->max_open(), replica_connect_timeout_s);
  db->conninfo = std::move(text);
  return with_notices(std::move(db), failures);
}

}  // namespace

Running::Running(const Settings& settings, std::unique_ptr<orm::Database> db,
                 std::unique_ptr<AccessCredentials> access, std::unique_ptr<SignedTokens> signed_tokens)
    : settings_(settings),
      access_(std::move(access)),
      signed_tokens_(std::move(signed_tokens)),
      failures_(secrets(settings), nullptr, [] { return std::chrono::steady_clock::now(); }, settings.log_format),
      db_(with_notices(std::move(db), failures_)),
      reading_db_(replica_database(settings, *db_, failures_)),
      replies_(web::JsonReplies::for_run_mode(settings.run_mode.name)),
      connections_(pg::ConnectionOptions{.conninfo = settings.connection_text(),
                                         .query_deadline = settings.db_statement_timeout,
                                         .on_notice = [this](std::string_view m) { failures_.notice(m); }},
                   settings.db_connections_per_thread),
      replica_connections_(replica_connections(settings, connections_.settings())),
      metrics_(connections_.usage()),
      broker_reach_(settings.broker, settings.broker_check_interval,
                    [this](bool reached) { metrics_.broker_reached(reached); }),
      probes_(connections_, ready_limit, settings.broker_check_interval.count() > 0 ? &broker_reach_ : nullptr),
      konsumen_(pg::Records(connections_, db_->zone, replica_connections_.get()),
                konsumen::Messages(settings.broker, [this](bool published) { metrics_.published(published); }),
                replies_, export_folder, publishing_, exporting_.get_executor(), reading_.get_executor(),
                api::AuditLog(pg::Records(connections_, db_->zone),
                              [this](const api::AuditEvents& event, std::string_view cause) {
                                failures_.unwritten_event(event.Method, event.Path, cause, event.Request_id);
                              }),
                std::uint64_t{settings.export_disk_limit_mib} << 20),
      transaksi_details_(pg::Records(connections_, db_->zone, replica_connections_.get()), replies_),
      transaksi_(pg::Records(connections_, db_->zone, replica_connections_.get()), replies_),
      greetings_(*db_, settings.mail, nightly::Participant::this_process(settings.instance_name),
                 nightly::TakingPart{.concurrency = settings.notify_concurrency,
                                     .lease = settings.notify_lease,
                                     .mails_per_connection = settings.notify_mails_per_connection,
                                     .retries = settings.notify_retries,
                                     .retry_delay = settings.notify_retry_delay,
                                     .rate = settings.notify_rate},
                 settings.notify_zone,
                 nightly::RunReports{
                     .progress = [this](std::int64_t consumers,
                                        std::int64_t done) { metrics_.nightly_progress(consumers, done); },
                     .in_flight = [this](int change) { metrics_.nightly_mails_in_flight(change); },
                     .retries_waiting = [this](std::int64_t waiting) { metrics_.nightly_retries_waiting(waiting); }},
                 reading_db_.get()) {
  metrics_.nightly_mail_rate(settings.notify_rate);
}

Result<void> Running::route() {
  // The API page, when its files are there (a folder found that lacks one of them stops the start).
  std::vector<std::string> open = open_paths();
  if (const auto folder = operations::ApiPage::folder(settings_.docs_dir)) {
    Result<operations::ApiPage> page = operations::ApiPage::load(*folder);
    if (!page) return fail("the API page cannot be served: " + page.error());
    page_ = std::move(page).value();
    for (std::string& path : operations::ApiPage::paths()) open.push_back(std::move(path));
  }
  app_.insert_filter("*", web::cors_filter(cors_settings(settings_.cors_origins)));
  // Requests must carry a credential's token or a signed token when the settings name any; the probes and the
  // metrics need none. The credential's name (or the token's subject) is the request's actor.
  if (access_) {
    const auto texts = web::JsonReplies::for_run_mode(settings_.run_mode.name);
    web::TokenCheck signed_token;
    if (signed_tokens_)
      signed_token = [tokens = signed_tokens_.get()](std::string_view token, const web::TokenHash& hash) {
        return tokens->check(token, hash);
      };
    app_.insert_filter("*", web::access_filter([access = access_.get()] { return access->current(); }, std::move(open),
                                               {.refusal = texts.text(web::status_text(401), 401),
                                                .forbidding = texts.text(web::status_text(403), 403)},
                                               std::move(signed_token)));
  } else {
    app_.insert_filter("*", [](web::Context& ctx) { ctx.actor = "anonymous"; });  // nobody is asked who they are
  }
  const RouteHandlers handlers{konsumen_, transaksi_details_, transaksi_, probes_, metrics_, document_};
  if (Result<void> added = api::add_routes(app_.router(), route_tables, handlers, replies_); !added) return added;
  if (page_)
    if (Result<void> added = api::add_routes(app_.router(), std::make_tuple(operations::page_routes),
                                             std::tuple<const operations::ApiPage&>{*page_}, replies_);
        !added)
      return added;
  // The description declares the schemes in force, and what each route asks of them.
  api::ApiDescription description(
      "selatan", SELATAN_VERSION,
      {.credentials = !settings_.api_token.empty() || !settings_.api_tokens_file.empty(),
       .signed_tokens = signed_tokens_ != nullptr});
  description.add(route_tables);
  document_.set(description.json());
  return {};
}

Result<void> Running::serve() {
  if (settings_.http_addr == "off") return {};
  // The writes and exports write their audit events from the first request on. Without the table the database
  // writes fail (500) and the other events are told on stderr, until a later start makes it.
  if (Result<void> made = orm::with_connection(*db_, [](orm::Connection& c) { return api::make_audit_table(c); });
      !made)
    log::err(log::formatted_line(settings_.log_format, "error",
                                 "selatan: the table audit_events cannot be made: " + made.error()));
  // Keyed writes keep their keys from the first request on; without the table they fail (500) until a later start.
  if (Result<void> made =
          orm::with_connection(*db_, [](orm::Connection& c) { return api::make_idempotency_table(c); });
      !made)
    log::err(log::formatted_line(settings_.log_format, "error",
                                 "selatan: the table idempotency_keys cannot be made: " + made.error()));
  else
    removing_keys_ = remove_expired_keys_until_stop(*db_, settings_.idempotency_retention, settings_.log_format);
  server_.emplace(app_, web::ServerOptions{.address = settings_.http_addr,
                                           .reply_memory_limit = settings_.reply_memory_limit_mib << 20,
                                           .header_timeout = settings_.http_header_timeout,
                                           .send_buffer = settings_.http_send_buffer_kib << 10,
                                           .max_connections = settings_.http_max_connections,
                                           .on_thread_start =
                                               [this](const boost::asio::any_io_executor& executor) {
                                                 connections_.open_here(executor);
                                                 if (replica_connections_) replica_connections_->open_here(executor);
                                               },
                                           .on_served = on_served(metrics_, failures_, settings_)});
  metrics_.watch_reply_memory([server = &*server_] { return server->reply_memory(); });
  if (auto started = server_->start(); !started) return fail("selatan: cannot serve the API: " + started.error());
  if (settings_.broker_check_interval.count() > 0) broker_reach_.start();
  tell_left_out_failures(failures_);
  const std::string& addr = settings_.http_addr;
  if (!access_ && !server_->loopback_only())
    log::err(log::formatted_line(settings_.log_format, "warning",
                                 "selatan: warning: the API is served on " + addr +
                                     " without API_TOKEN: whoever reaches it reads and writes every record"));
  log::info("http server Running on http://" + addr.substr(0, addr.rfind(':') + 1) +
            std::to_string(server_->port()));
  return {};
}

namespace {

// What a run of this instance did, for the metrics; a run held elsewhere shows nothing.
void count_run(operations::Metrics& metrics, const nightly::Activation& outcome,
               std::chrono::system_clock::time_point started, std::chrono::steady_clock::time_point steady_start) {
  if (const auto* tally = std::get_if<nightly::RunTally>(&outcome))
    metrics.nightly_run({.started = started,
                         .took = std::chrono::steady_clock::now() - steady_start,
                         .sent = tally->sent,
                         .failed = tally->failed,
                         .read = tally->read});
}

}  // namespace

void Running::greet_nightly_until_stop() {
  // Runs of the last day that no instance ended are watched, and taken over once their holder is gone.
  if (auto unfinished = greetings_.unfinished(); !unfinished) {
    log::out(unfinished.error() + "\n");
  } else {
    for (const std::chrono::sys_seconds activation : *unfinished)
      std::thread([this, activation] {
        const auto started = std::chrono::system_clock::now();
        const auto steady_start = std::chrono::steady_clock::now();
        count_run(metrics_, greetings_.resume(activation), started, steady_start);
      }).detach();
  }
  cron::Scheduler scheduler(settings_.notify_zone);
  // The schedule was read when the settings were, so it is known to be good.
  (void)scheduler.add(settings_.notify_schedule,
                      cron::Scheduler::Job([this](std::chrono::sys_seconds activation) {
                        const auto started = std::chrono::system_clock::now();
                        const auto steady_start = std::chrono::steady_clock::now();
                        // A failed claim has printed its line.
                        if (auto outcome = greetings_.activation(activation))
                          count_run(metrics_, *outcome, started, steady_start);
                      }));
  scheduler.start();
  wait_for_stop_signal();
  if (settings_.shutdown_delay.count() == 0 && settings_.shutdown_grace.count() == 0) {
    (void)scheduler.stop();
    if (server_) server_->run_due_steps();  // the access records of replies already read
    return;
  }
  stop_gracefully(scheduler);
}

// Readiness goes first, so that load balancers stop sending; the nightly runs are handed over meanwhile. A second
// signal ends the process at once.
void Running::stop_gracefully(cron::Scheduler& scheduler) {
  const auto signalled = std::chrono::steady_clock::now();
  probes_.stopping();
  std::thread([] {
    wait_for_stop_signal();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
  greetings_.stop();
  (void)scheduler.stop();
  log::err("selatan: stopping: /readyz answers 503; the API is served for " +
           std::to_string(settings_.shutdown_delay.count()) + " s more, then the requests in flight have " +
           std::to_string(settings_.shutdown_grace.count()) + " s to end\n");
  std::this_thread::sleep_for(settings_.shutdown_delay);
  if (server_) server_->close(settings_.shutdown_grace);
  if (!greetings_.stopped_by(signalled + settings_.shutdown_delay + settings_.shutdown_grace))
    log::err("selatan: the nightly run could not be handed over within SHUTDOWN_GRACE; it is taken over once its "
             "lease runs out\n");
}

}  // namespace selatan::service
