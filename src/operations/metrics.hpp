// The service's metrics, served as Prometheus text by GET /metrics: requests by route template, method and status,
// with their latency; the failures replied as 500 by route template and the kind of their cause; the database
// connections open and busy and the queries in flight; broker publications and their failures, and whether the
// broker was reached at the last look; the nightly
// greeting's mails, its last run, the progress of the run in progress and the mails in flight; the process's
// start time, its CPU time, memory and descriptors (process_series.hpp); the build's version and revision. Labels come from route templates, the known methods, the status codes and the failure kinds only,
// never from a path, so their number is bounded.
//
// The counters are updated from any thread (the I/O threads, the publishing threads, a nightly run); a scrape
// reads them all at once. The client library's registry holds every metric but the replies: those each I/O thread
// counts on its own (request_tallies.hpp), and a scrape writes them from their counts (exposition_text.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "operations/build_info.hpp"
#include "operations/exposition_text.hpp"
#include "operations/nightly_run.hpp"
#include "operations/request_tallies.hpp"
#include "operations/served_reply.hpp"
#include "platform/pg/usage_gauges.hpp"
#include "platform/web/handler.hpp"
#include "platform/web/server.hpp"

namespace selatan::operations {

class Metrics {
 public:
  // database: the gauges of the API's connections, read at each scrape; it must outlive the metrics. build: what
  // selatan_build_info states.
  explicit Metrics(const pg::UsageGauges& database, const BuildInfo& build = this_build());

  // A reply that went out.
  void served(const ServedReply& served);
  // A broker publication, and whether it went out.
  void published(bool ok);
  // A look at the broker, and whether it was reached; the gauge is there from the first look on.
  void broker_reached(bool reached);
  // A nightly greeting run of this instance: when it started, how long it took, what it did.
  void nightly_run(const NightlyRun& run);
  // How far the greeting run in progress has come, over every instance: its consumers, and those whose turn
  // has come.
  void nightly_progress(std::int64_t consumers, std::int64_t done);
  // A change in the greetings this instance is mailing now.
  void nightly_mails_in_flight(int change);
  // The mails of the run in progress that wait to be tried again, over every instance.
  void nightly_retries_waiting(std::int64_t waiting);
  // The mails per second this instance begins at most (NOTIFY_RATE), 0 for no limit.
  void nightly_mail_rate(int per_second);

  // The reply memory budget, read at each scrape from now on: its bytes held, its limit and the requests that wait
  // for room. Called once, before the server serves.
  void watch_reply_memory(std::function<web::ReplyMemory()> read);

  // Every metric the service counts in the Prometheus text format.
  std::string text() const;
  // GET /metrics: that text, and the process's series as they are now.
  boost::asio::awaitable<web::Reply> scrape() const;

 private:
  void write(ExpositionText& text) const;
  // The replies' series, each under its labels, in the order of their label texts.
  void write_replies(ExpositionText& text) const;
  // A series' labels, as the text shows them (made once per series); under labels_mutex_.
  const std::string& labels_of(const RequestTallies::Key& key) const;

  const pg::UsageGauges& database_;
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  prometheus::Gauge& connections_open_;
  prometheus::Gauge& connections_busy_;
  prometheus::Gauge& queries_in_flight_;
  prometheus::Counter& replies_cut_;
  prometheus::Family<prometheus::Counter>& failures_;
  prometheus::Counter& publications_;
  prometheus::Counter& publication_failures_;
  std::once_flag broker_looked_;
  prometheus::Gauge* broker_reachable_ = nullptr;
  prometheus::Counter& mails_sent_;
  prometheus::Counter& mails_failed_;
  prometheus::Gauge& last_run_start_;
  prometheus::Gauge& last_run_duration_;
  prometheus::Gauge& last_run_succeeded_;
  prometheus::Gauge& run_consumers_;
  prometheus::Gauge& run_consumers_done_;
  prometheus::Gauge& mails_in_flight_;
  prometheus::Gauge& retries_waiting_;
  prometheus::Gauge& mail_rate_;
  std::function<web::ReplyMemory()> reply_memory_;
  prometheus::Gauge* reply_memory_held_ = nullptr;
  prometheus::Gauge* reply_memory_limit_ = nullptr;
  prometheus::Gauge* waiting_for_memory_ = nullptr;

  RequestTallies replies_;
  mutable std::mutex labels_mutex_;
  mutable std::map<std::tuple<const char*, const char*, int>, std::string> labels_;  // made by scrapes
};

}  // namespace selatan::operations
