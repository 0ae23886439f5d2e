// The service once started: its database, what the handlers run on (the pipelined connections, the broker's and
// the export's threads, and those that read saved exports back), the handler objects, the web application with
// their routes and the server. Made by start() (start_up.hpp); it never moves, since the routes and the server
// point into it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "api/replies.hpp"
#include "konsumen/handlers.hpp"
#include "nightly/greetings.hpp"
#include "operations/api_document.hpp"
#include "operations/api_page.hpp"
#include "operations/metrics.hpp"
#include "operations/probes.hpp"
#include "platform/cron/scheduler.hpp"
#include "platform/orm/database.hpp"
#include "platform/pg/thread_connections.hpp"
#include "platform/result/result.hpp"
#include "platform/web/app.hpp"
#include "platform/web/server.hpp"
#include "service/access_credentials.hpp"
#include "service/signed_tokens.hpp"
#include "service/failure_log.hpp"
#include "service/settings.hpp"
#include "transaksi/handlers.hpp"
#include "transaksi_detail/handlers.hpp"

namespace selatan::service {

class Running {
 public:
  // settings must outlive the service; access holds the credentials the API accepts (none: the API is open).
  // signed_tokens, when set, are accepted beside the credentials.
  Running(const Settings& settings, std::unique_ptr<orm::Database> db, std::unique_ptr<AccessCredentials> access,
          std::unique_ptr<SignedTokens> signed_tokens = nullptr);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The filters (CORS, then the credentials' when any are set) and every route of the route tables; fails with
  // the text of a route the router refuses.
  Result<void> route();
  // Serves the API where the settings say (nowhere when HTTP_ADDR is "off"); fails with why it cannot.
  Result<void> serve();
  // Runs the nightly greeting on its schedule until SIGINT or SIGTERM, once per activation across the instances
  // that share the database. With SHUTDOWN_DELAY and SHUTDOWN_GRACE both 0 the stop is at once, a run in
  // progress not awaited; else it is graceful (stop_gracefully).
  void greet_nightly_until_stop();

 private:
  // /readyz answers 503 at once and the runs are handed over; the API is served SHUTDOWN_DELAY more, then
  // closes, its requests in flight given SHUTDOWN_GRACE.
  void stop_gracefully(cron::Scheduler& scheduler);

  const Settings& settings_;
  std::unique_ptr<AccessCredentials> access_;
  std::unique_ptr<SignedTokens> signed_tokens_;
  FailureLog failures_;  // before what writes to it, so that it outlives them
  std::unique_ptr<orm::Database> db_;
  std::unique_ptr<orm::Database> reading_db_;  // the nightly pages' reads when DB_READ_HOSTS names replicas
  const api::Replies replies_;
  pg::ThreadConnections connections_;
  std::unique_ptr<pg::ThreadConnections> replica_connections_;  // the listings' when DB_READ_HOSTS names any
  web::BoundedCalls publishing_{konsumen::Handlers::publishing_bounds};
  boost::asio::thread_pool exporting_{1};
  boost::asio::thread_pool reading_{2};  // the saved exports read back for their replies
  operations::Metrics metrics_;
  operations::BrokerReach broker_reach_;  // looked at while the API is served, with BROKER_CHECK_INTERVAL
  operations::Probes probes_;
  operations::ApiDocument document_;
  std::optional<operations::ApiPage> page_;  // when its files are there
  konsumen::Handlers konsumen_;
  transaksi_detail::Handlers transaksi_details_;
  transaksi::Handlers transaksi_;
  nightly::Greetings greetings_;
  web::App app_;
  std::optional<web::Server> server_;
  std::jthread removing_keys_;  // the expired idempotency keys removed now and then; stopped first
};

}  // namespace selatan::service
