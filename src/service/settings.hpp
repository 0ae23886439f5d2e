// The service's settings, read once from the environment (and the run mode from its configuration file) at
// start-up and checked before any database work.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "nightly/greeting_mail.hpp"
#include "platform/amqp/uri.hpp"
#include "platform/log/json_line.hpp"
#include "platform/result/result.hpp"
#include "service/database_servers.hpp"
#include "service/run_mode.hpp"

namespace date {
class time_zone;
}

namespace selatan::service {

struct Settings {
  std::string db_user, db_password, db_host, db_port, db_name, db_sslmode;
  DatabaseServers db_servers;                    // DB_HOST and DB_PORT as lists, and DB_READ_HOSTS
  std::size_t db_connections_per_thread = 2;     // pipelined connections each I/O thread opens at most
  std::chrono::seconds db_statement_timeout{30};  // after which a request's statement is cancelled
  std::chrono::seconds broker_check_interval{0};  // how often the broker's reach is looked at; 0: never
  nightly::MailSettings mail;
  amqp::Uri broker;
  std::string http_addr;                   // where the API is served, "off" for nowhere
  std::vector<std::string> cors_origins;   // origins whose pages may read replies; "*" for any
  std::size_t http_max_connections = 0;    // open client connections at most; 0: the server's default
  std::chrono::seconds http_header_timeout{10};  // for a request's line and headers
  std::size_t reply_memory_limit_mib = 256;      // replies in flight at most, in MiB; larger ones wait
  std::size_t export_disk_limit_mib = 0;         // the export folder's disk budget in MiB; 0: none
  std::size_t http_send_buffer_kib = 64;         // each connection's send buffer in the system; 0: its own sizing
  std::string api_token;                   // when set, every route but the probes and metrics requires it
  std::string api_tokens_file;             // the named credentials' file, read again when it changes
  std::string jwt_keys_file;               // the key set that signed tokens are verified with; none: no tokens
  std::string jwt_audience, jwt_issuer;    // what a signed token's "aud" must hold and its "iss" be (when set)
  bool access_log = false;                 // one line per request on stderr
  std::string docs_dir;                    // the API page's files; empty: the build's or the package's
  log::Format log_format = log::Format::text;  // the service's own lines on stderr: text, or one JSON object each
  std::string notify_schedule;             // five-field schedule of the nightly greeting
  const date::time_zone* notify_zone = nullptr;
  int notify_concurrency = 1;              // greeting dialogues at once; above one, runs' pages are shared
  std::chrono::seconds notify_lease{60};   // a run's holder silent for longer has stopped
  int notify_mails_per_connection = 1;     // greetings one SMTP session sends
  int notify_retries = 0;                  // further tries of a greeting refused for now
  std::chrono::seconds notify_retry_delay{60};  // the first retry's wait, doubling at each
  int notify_rate = 0;                     // greetings begun per second on this instance; 0: no limit
  std::chrono::hours idempotency_retention{24};  // how long an Idempotency-Key and its reply are kept
  // This instance among those that share the database; unset: host:pid and a part of the process's own token.
  std::optional<std::string> instance_name;
  // On a stop signal: how long /readyz answers 503 while everything else is served as before, then how long the
  // requests in flight have to end. Both 0: the process ends at once.
  std::chrono::seconds shutdown_delay{0}, shutdown_grace{0};
  RunMode run_mode;                        // "prod" sends compact JSON, anything else indented

  // Fails with the texts naming every setting that cannot be used, a line each, in the order they are read: a
  // required one not supplied, a value that cannot be used (a zone the host does not know, a schedule that cannot
  // be read); then, once they are all good, a configuration file that cannot be read.
  static Result<Settings> from_environment(const RunModeSources& run_mode_sources = RunModeSources::of_process());
  // The key=value connection text of the database, values quoted only where they need it: the first of its
  // servers that takes writes.
  std::string connection_text() const;
  // The same for the listings' reads: a replica of DB_READ_HOSTS, else the database's servers; empty when
  // DB_READ_HOSTS names none.
  std::string reading_connection_text() const;
};

}  // namespace selatan::service
