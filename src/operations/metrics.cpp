// The service's metrics.
#include "operations/metrics.hpp"

#include <algorithm>
#include <array>

#include "operations/process_series.hpp"

namespace selatan::operations {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;

// Only the address of a text here goes into a tally's key and into the key of labels_, both of
// which compare pointers, so these must stay constants that live as long as the process.
constexpr std::array<const char*, 9> methods = {"GET",  "POST",  "PUT",     "DELETE", "PATCH",
                                                "HEAD", "OPTIONS", "TRACE", "CONNECT"};
constexpr const char* other_method = "other";
// Stands as the route when a reply carries none, so such replies share one series per method and
// status.
constexpr const char* no_route = "none";

// The method's label: one of the fixed texts, so that the label's address identifies it.
const char* method_label(std::string_view method) {
  // The comparison is by content and exact in case, while the result is the array's own pointer. A
  // request's "GET" becomes the fixed "GET"; "get" or "PROPFIND" falls through to "other", so a
  // client cannot add series by inventing methods.
  for (const char* m : methods)
    if (method == m) return m;
  return other_method;
}

// Keeps the fraction of a second: a point 1500 ms after the epoch gives 1.5.
double seconds_since_epoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Adds the family's single series, without labels. The registry owns the gauge, so the reference
// holds only as long as the registry does.
prometheus::Gauge& gauge(prometheus::Registry& registry, const char* name, const char* help) {
  return BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Counter& counter(prometheus::Registry& registry, const char* name, const char* help) {
  return BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

// The gauge and counter references are made from *registry_ in the initializers, and members are
// initialized in the order of their declaration. registry_ must therefore stay declared above all
// of them in the class.
Metrics::Metrics(const pg::UsageGauges& database, const BuildInfo& build)
    : database_(database),
      connections_open_(gauge(*registry_, "selatan_db_connections_open", "API database connections open")),
      connections_busy_(
          gauge(*registry_, "selatan_db_connections_busy", "API database connections with queries in flight")),
      queries_in_flight_(gauge(*registry_, "selatan_db_queries_in_flight", "API database queries in flight")),
      replies_cut_(counter(*registry_, "selatan_http_replies_cut_total",
                           "Replies that did not reach their client whole: cut at the write limit, or the client went")),
      failures_(BuildCounter()
                    .Name("selatan_http_failures_total")
                    .Help("Requests answered \"Error\" (500), by route template and the kind of their cause")
                    .Register(*registry_)),
      publications_(counter(*registry_, "selatan_broker_publications_total", "Broker publications sent")),
      publication_failures_(
          counter(*registry_, "selatan_broker_publication_failures_total", "Broker publications that failed")),
      mails_sent_(counter(*registry_, "selatan_nightly_mails_sent_total", "Greetings this instance mailed")),
      mails_failed_(
          counter(*registry_, "selatan_nightly_mails_failed_total", "Greetings this instance failed to mail")),
      last_run_start_(gauge(*registry_, "selatan_nightly_last_run_start_seconds",
                            "Start of this instance's last greeting run, in seconds since the epoch")),
      last_run_duration_(
          gauge(*registry_, "selatan_nightly_last_run_duration_seconds", "Duration of this instance's last run")),
      last_run_succeeded_(gauge(*registry_, "selatan_nightly_last_run_succeeded",
                                "1 when the last run read the consumers and mailed every one, else 0")),
      run_consumers_(gauge(*registry_, "selatan_nightly_run_consumers",
                           "Consumers of the greeting run in progress, or of the last one, over every instance")),
      run_consumers_done_(gauge(*registry_, "selatan_nightly_run_consumers_done",
                                "Consumers of that run whose greeting has been mailed, failed or skipped, over "
                                "every instance")),
      mails_in_flight_(gauge(*registry_, "selatan_nightly_mails_in_flight", "Greetings this instance is mailing now")),
      retries_waiting_(gauge(*registry_, "selatan_nightly_retries_waiting",
                             "Greetings of the run in progress refused for now that wait to be tried again, over "
                             "every instance")),
      mail_rate_(gauge(*registry_, "selatan_nightly_mail_rate_limit",
                       "Greetings this instance begins per second at most (NOTIFY_RATE); 0: no limit")) {
  // The time is taken as this object is constructed and not set again, so what runs before the
  // construction is not counted in it.
  gauge(*registry_, "process_start_time_seconds", "Start time of the process since the epoch, in seconds")
      .Set(seconds_since_epoch(std::chrono::system_clock::now()));
  // The value is a constant 1; the information sits in the labels, which queries can join to other
  // series.
  BuildGauge()
      .Name("selatan_build_info")
      .Help("1, labelled with the version and the source revision the service is built from")
      .Register(*registry_)
      .Add({{"version", build.version}, {"revision", build.revision}})
      .Set(1);
}

// Looks the key up by its two addresses and the status, and builds the text only when the entry is
// new. Nodes of a std::map stay in place as others are inserted and nothing here erases them, so
// the returned reference outlasts the lock.
const std::string& Metrics::labels_of(const RequestTallies::Key& key) const {
  auto [at, made] = labels_.try_emplace({key.route, key.method, key.status});
  if (made) {
    // label_text takes views, so the digits need an owner that lives through the call.
    const std::string status = std::to_string(key.status);
    at->second = ExpositionText::label_text({{"method", key.method}, {"route", key.route}, {"status", status}});
  }
  return at->second;
}

// Takes one snapshot of the tallies, pairs each with its label text by pointer, sorts the pairs
// and writes two families from them. Both families thus show the same counts, even while replies
// are added meanwhile.
void Metrics::write_replies(ExpositionText& text) const {
  constexpr std::string_view requests = "selatan_http_requests_total";
  constexpr std::string_view latency = "selatan_http_request_duration_seconds";
  const auto totals = replies_.totals();
  // Without replies, neither family's HELP and TYPE lines are written.
  if (totals.empty()) return;
  // The pointers lead into labels_ and into totals, so totals must stay unchanged until the last
  // line is written.
  std::vector<std::pair<const std::string*, const RequestTallies::Tally*>> series;
  {
    // Held for the lookups alone: a label text does not change once made, so sorting and writing
    // can read it unlocked.
    std::lock_guard lock(labels_mutex_);
    for (const auto& [key, tally] : totals) series.emplace_back(&labels_of(key), &tally);
  }
  // By text, not by pointer, so that the order does not depend on where the texts lie in memory.
  std::sort(series.begin(), series.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  text.family(requests, "Requests answered, by route template, method and status", prometheus::MetricType::Counter);
  // The format wants a family's lines together, hence one pass over the series for the counts and
  // a second for the histograms.
  for (const auto& [labels, tally] : series) text.sample(requests, "", *labels, tally->count);
  text.family(latency, "From the whole request read to the last byte of the reply sent",
              prometheus::MetricType::Histogram);
  // The tally's buckets are separate counts, 15 for the 14 bounds, and histogram() adds them up: 2
  // replies in the first and 3 in the second are written as 2 and 5.
  for (const auto& [labels, tally] : series)
    text.histogram(latency, *labels, RequestTallies::bounds, tally->buckets, tally->seconds);
}

// The tally keeps the route's pointer beyond this call, and labels_of later reads it as a C
// string. The route must therefore end in a null character and outlive the metrics; the same text
// at another address would count as another series.
void Metrics::served(const ServedReply& served) {
  const char* route = served.route.empty() ? no_route : served.route.data();
  // A reply that took 7 ms is added as 0.007 and lands in the bucket up to 0.01.
  replies_.add({route, method_label(served.method), served.status},
               std::chrono::duration<double>(served.took).count());
  // A cut reply has been tallied above as well; this counter comes on top of the request count.
  if (served.cut) replies_cut_.Increment();
  // Rare, so the library's own family (one lock) counts them.
  if (!served.failure.empty()) failures_.Add({{"route", route}, {"kind", std::string(served.failure)}}).Increment();
}

// Registers the three gauges only here, so they are absent from the text without this call.
// write() tests reply_memory_ and then uses the gauge pointers with no lock, which is why no
// scrape may run at the same time.
void Metrics::watch_reply_memory(std::function<web::ReplyMemory()> read) {
  reply_memory_ = std::move(read);
  reply_memory_held_ = &gauge(*registry_, "selatan_http_reply_memory_bytes",
                              "Bytes of the reply memory budget that replies in flight hold");
  reply_memory_limit_ =
      &gauge(*registry_, "selatan_http_reply_memory_limit_bytes", "The reply memory budget (REPLY_MEMORY_LIMIT)");
  waiting_for_memory_ = &gauge(*registry_, "selatan_http_requests_waiting_for_memory",
                               "Requests whose handler waits for room in the reply memory budget");
}

// One counter moves per call, so the publications total holds the successes only and the attempts
// are the sum of both.
void Metrics::published(bool ok) { (ok ? publications_ : publication_failures_).Increment(); }

void Metrics::broker_reached(bool reached) {
  // Registering on the first look keeps "not looked yet" (no series) apart from "not reached" (0).
  // call_once lets several threads report at once: each finds the pointer set when it returns.
  std::call_once(broker_looked_, [this] {
    broker_reachable_ = &gauge(*registry_, "selatan_broker_reachable",
                               "1 when the last look reached the broker (a connection opened and closed), else 0");
  });
  broker_reachable_->Set(reached ? 1 : 0);
}

void Metrics::nightly_run(const NightlyRun& run) {
  // The two counters add up over the runs, while the gauges below are overwritten and show the
  // latest run only.
  mails_sent_.Increment(run.sent);
  mails_failed_.Increment(run.failed);
  last_run_start_.Set(seconds_since_epoch(run.started));
  last_run_duration_.Set(std::chrono::duration<double>(run.took).count());
  // A run that read the consumers and found none to mail counts as a success; 120 sent and 1
  // failed gives 0.
  last_run_succeeded_.Set(run.read && run.failed == 0 ? 1 : 0);
}

void Metrics::nightly_progress(std::int64_t consumers, std::int64_t done) {
  run_consumers_.Set(static_cast<double>(consumers));
  run_consumers_done_.Set(static_cast<double>(done));
}

// Adds a signed change rather than setting a value, so each rise must be matched by an equal fall
// or the gauge drifts.
void Metrics::nightly_mails_in_flight(int change) { mails_in_flight_.Increment(change); }

void Metrics::nightly_retries_waiting(std::int64_t waiting) { retries_waiting_.Set(static_cast<double>(waiting)); }

void Metrics::nightly_mail_rate(int per_second) { mail_rate_.Set(per_second); }

std::string Metrics::text() const {
  ExpositionText text;
  write(text);
  return std::move(text).take();
}

// Replies come from the tallies, everything else from the registry. The gauges that mirror outside
// state are set first, since Collect() copies the values as they stand at that moment.
void Metrics::write(ExpositionText& text) const {
  write_replies(text);
  connections_open_.Set(static_cast<double>(database_.open.load()));
  connections_busy_.Set(static_cast<double>(database_.busy.load()));
  queries_in_flight_.Set(static_cast<double>(database_.queries.load()));
  if (reply_memory_) {
    // One reading feeds all three gauges, so they belong to the same moment as far as the reader
    // provides that.
    const web::ReplyMemory memory = reply_memory_();
    reply_memory_held_->Set(static_cast<double>(memory.held));
    reply_memory_limit_->Set(static_cast<double>(memory.limit));
    waiting_for_memory_->Set(static_cast<double>(memory.waiting));
  }
  text.collected(registry_->Collect());
}

// The body runs when the coroutine is awaited, not when it is called, so the metrics must still
// exist then. It never suspends: the files under /proc are read on the calling thread.
boost::asio::awaitable<web::Reply> Metrics::scrape() const {
  ExpositionText text;
  write(text);
  write_process_series(text);
  co_return web::typed_reply(200, std::move(text).take(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace selatan::operations
