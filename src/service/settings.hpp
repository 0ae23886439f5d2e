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
#include "platform/result/result.hpp"
#include "service/run_mode.hpp"

namespace date {
class time_zone;
}

namespace selatan::service {

struct Settings {
  std::string db_user, db_password, db_host, db_port, db_name, db_sslmode;
  std::size_t db_connections_per_thread = 2;     // pipelined connections each I/O thread opens at most
  std::chrono::seconds db_statement_timeout{30};  // after which a request's statement is cancelled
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
  std::string notify_schedule;             // five-field schedule of the nightly greeting
  const date::time_zone* notify_zone = nullptr;
  int notify_concurrency = 1;              // greeting dialogues at once; above one, runs' pages are shared
  std::chrono::seconds notify_lease{60};   // a run's holder silent for longer has stopped
  std::chrono::hours idempotency_retention{24};  // how long an Idempotency-Key and its reply are kept
  // This instance among those that share the database; unset: host:pid and a part of the process's own token.
  std::optional<std::string> instance_name;
  // On a stop signal: how long /readyz answers 503 while everything else is served as before, then how long the
  // requests in flight have to end. Both 0: the process ends at once.
  std::chrono::seconds shutdown_delay{0}, shutdown_grace{0};
  RunMode run_mode;                        // "prod" sends compact JSON, anything else indented

  // Fails with the text naming the first setting that cannot be used: a required one not supplied, a value
  // that cannot be used (a zone the host does not know, a schedule that cannot be read), then a configuration
  // file that cannot be read.
  static Result<Settings> from_environment(const RunModeSources& run_mode_sources = RunModeSources::of_process());
  // The key=value connection text of the database, values quoted only where they need it.
  std::string connection_text() const;
};

}  // namespace selatan::service
