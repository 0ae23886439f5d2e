// What counting a reply and writing a scrape cost, run by hand, each against the plain way in the same run:
// Metrics::served on one and on two threads at once (as the two I/O threads call it), against counting straight
// into the client library's registry series found under one lock; then a scrape's text with every route's series
// filled, against the library's registry collected and written by its own serializer; and what the process's
// series, read from /proc/self, add to a scrape.
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "operations/metrics.hpp"
#include "operations/process_series.hpp"

using namespace selatan;

namespace {

// The patterns of a service's routes, as the router keeps them.
std::vector<std::string> route_patterns() {
  std::vector<std::string> patterns;
  for (const char* p : {"/konsumen/", "/konsumen/:id", "/konsumen_excel/:filename", "/transaksi/", "/transaksi/:id",
                        "/transaksi/konsumen/:id", "/transaksidetails/", "/transaksidetails/:id", "/healthz",
                        "/readyz", "/metrics", "/openapi.json", ""})
    patterns.emplace_back(p);
  return patterns;
}

operations::ServedReply reply_of(const std::string& route, int i) {
  static const int statuses[] = {200, 200, 200, 404};
  return {.route = route, .method = "GET", .status = statuses[i % 4], .took = std::chrono::microseconds(300 + i % 700)};
}

// Counting straight into the library's series, found under one lock: the plain way, measured beside ours.
class DirectCounting {
 public:
  void served(const operations::ServedReply& served) {
    std::lock_guard lock(mutex_);
    auto [at, made] = series_.try_emplace({served.route.data(), served.status});
    if (made) {
      const prometheus::Labels labels{{"route", std::string(served.route)}, {"method", "GET"},
                                      {"status", std::to_string(served.status)}};
      at->second = {&requests_.Add(labels),
                    &latency_.Add(labels, prometheus::Histogram::BucketBoundaries(
                                              operations::RequestTallies::bounds.begin(),
                                              operations::RequestTallies::bounds.end()))};
    }
    at->second.first->Increment();
    at->second.second->Observe(std::chrono::duration<double>(served.took).count());
  }
  std::string text() const { return prometheus::TextSerializer().Serialize(registry_.Collect()); }

 private:
  prometheus::Registry registry_;
  prometheus::Family<prometheus::Counter>& requests_ =
      prometheus::BuildCounter().Name("requests_total").Register(registry_);
  prometheus::Family<prometheus::Histogram>& latency_ =
      prometheus::BuildHistogram().Name("request_duration_seconds").Register(registry_);
  std::mutex mutex_;
  std::map<std::tuple<const char*, int>, std::pair<prometheus::Counter*, prometheus::Histogram*>> series_;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Nanoseconds of CPU per call of count(reply) when `threads` threads call it `calls` times each at once.
template <class Counting>
double ns_per_reply(Counting& counting, const std::vector<std::string>& routes, int threads, int calls) {
  std::vector<double> cpu(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      const double start = thread_cpu_seconds();
      for (int i = 0; i < calls; ++i) counting.served(reply_of(routes[static_cast<std::size_t>(i) % routes.size()], i));
      cpu[static_cast<std::size_t>(t)] = thread_cpu_seconds() - start;
    });
  for (auto& t : running) t.join();
  double total = 0;
  for (double c : cpu) total += c;
  return total * 1e9 / (static_cast<double>(threads) * calls);
}

template <class Work>
double us_per_call(int calls, Work work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) work();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

// With "scrape", only the scrapes run (for a profiler).
int main(int argc, char** argv) {
  const auto routes = route_patterns();
  const bool scrape_only = argc > 1 && std::string(argv[1]) == "scrape";
  constexpr int calls = 2'000'000;
  if (!scrape_only) std::printf("== counting one reply (CPU per call, best of 3)\n");
  for (int threads : {1, 2}) {
    if (scrape_only) break;
    double ours = 1e9, direct = 1e9;
    for (int round = 0; round < 3; ++round) {
      pg::UsageGauges gauges;
      operations::Metrics metrics(gauges);
      DirectCounting plain;
      ours = std::min(ours, ns_per_reply(metrics, routes, threads, calls));
      direct = std::min(direct, ns_per_reply(plain, routes, threads, calls));
    }
    std::printf("%d thread%s: Metrics::served %.1f ns, straight into the library's series %.1f ns: ratio %.2f\n",
                threads, threads == 1 ? " " : "s", ours, direct, ours / direct);
  }

  pg::UsageGauges gauges;
  operations::Metrics metrics(gauges);
  DirectCounting plain;
  ns_per_reply(metrics, routes, 2, 100'000);
  ns_per_reply(plain, routes, 2, 100'000);
  const int scrapes = scrape_only ? 50'000 : 2000;
  if (scrape_only) {
    std::printf("a scrape's text: %.1f us\n", us_per_call(scrapes, [&] { (void)metrics.text(); }));
    return 0;
  }
  double ours = 1e9, library = 1e9;
  for (int round = 0; round < 3; ++round) {
    ours = std::min(ours, us_per_call(scrapes, [&] { (void)metrics.text(); }));
    library = std::min(library, us_per_call(scrapes, [&] { (void)plain.text(); }));
  }
  std::printf("== a scrape (%zu bytes, %zu series of requests), best of 3\n", metrics.text().size(),
              routes.size() * 2);
  std::printf("Metrics::text %.1f us, the library's registry and serializer %.1f us: ratio %.2f\n", ours, library,
              ours / library);
  double process = 1e9;
  for (int round = 0; round < 3; ++round)
    process = std::min(process, us_per_call(scrapes, [] {
                         operations::ExpositionText text;
                         operations::write_process_series(text);
                       }));
  std::printf("the process's series from /proc/self %.1f us a scrape: %.2f of Metrics::text\n", process,
              process / ours);
}
