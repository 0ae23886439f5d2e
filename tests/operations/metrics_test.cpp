// The metrics: what the service counts over real HTTP (requests by route template, never by path; the database
// gauges; broker failures), what a nightly run and the gauges show in the text itself, replies counted on two
// threads while scrapes run, and the text format against the client library's own serializer.
#include "operations/metrics.hpp"

#include <gtest/gtest.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "operations/exposition_text.hpp"
#include "operations/process_series.hpp"

#include "support/service.hpp"

using namespace selatan;
using namespace selatan::tests;

namespace {

// The value of the one sample whose name and labels are exactly `series`, or -1 when there is none.
double sample(const std::string& text, const std::string& series) {
  const std::string start = series + " ";
  for (std::size_t at = 0; (at = text.find(start, at)) != std::string::npos; at += start.size())
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + start.size()));
  return -1;
}

// Every sample line of a text, by its name and labels.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    found[line.substr(0, space)] = line.substr(space + 1);
  }
  return found;
}

double number(const std::string& text) { return text == "+Inf" ? INFINITY : text == "-Inf" ? -INFINITY : std::stod(text); }

}  // namespace

TEST(Metrics, CountsRequestsByRouteTemplateMethodAndStatus) {
  // No broker listens: each consumer write is a failed publication.
  Service s({.env = {{"AMQP_URL", "amqp://guest:guest@127.0.0.1:1/"}}});
  for (const char* target : {"/konsumen/1", "/konsumen/2", "/konsumen/98765", "/konsumen/abc", "/no/such/path/4242",
                             "/transaksi/konsumen/3"})
    ASSERT_TRUE(s.request("GET", target)) << target;
  ASSERT_TRUE(s.request("DELETE", "/konsumen/1"));
  ASSERT_TRUE(s.request("POST", "/konsumen/", {{"Content-Type", "application/json"}},
                        R"({"Email":"a@b.test","Nik":"1","Full_name":"A","Legal_name":"A","Place_birth":"J",)"
                        R"("Date_birth":"1990-05-17","Salary":1,"Foto_ktp":"k","Foto_selfie":"s"})"));
  // A reply is counted once its last byte has gone, on its own I/O thread: the scrape may overtake the count of
  // the reply that came just before it, so it is asked again until that one shows.
  std::optional<web::test::HttpReply> scraped;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    scraped = s.request("GET", "/metrics");
    ASSERT_TRUE(scraped);
  } while (sample(scraped->body, R"(selatan_http_requests_total{method="POST",route="/konsumen/",status="500"})") < 1 &&
           std::chrono::steady_clock::now() < until);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = scraped->body;
  const struct {
    const char* series;
    double value;
  } expected[] = {
      {R"(selatan_http_requests_total{method="GET",route="/konsumen/:id",status="200"})", 4},  // abc reads as 0
      {R"(selatan_http_requests_total{method="GET",route="none",status="404"})", 1},
      {R"(selatan_http_requests_total{method="DELETE",route="none",status="404"})", 1},
      {R"(selatan_http_requests_total{method="GET",route="/transaksi/konsumen/:id",status="200"})", 1},
      {R"(selatan_http_requests_total{method="POST",route="/konsumen/",status="500"})", 1},
      {R"(selatan_http_request_duration_seconds_count{method="GET",route="/konsumen/:id",status="200"})", 4},
      {"selatan_broker_publication_failures_total", 1},
      {"selatan_broker_publications_total", 0},
      {"selatan_db_queries_in_flight", 0},
  };
  for (const auto& e : expected) EXPECT_EQ(sample(text, e.series), e.value) << e.series << "\n" << text;
  EXPECT_GE(sample(text, "selatan_db_connections_open"), 1) << text;
  EXPECT_GT(sample(text, "process_start_time_seconds"), 1.7e9) << text;
  // Labels come from templates only: no path of a request stands in the text.
  for (const char* path : {"98765", "/no/such/path", "abc"}) EXPECT_EQ(text.find(path), std::string::npos) << path;
}

TEST(Metrics, ShowTheNightlyRunsAndTheDatabaseGauges) {
  pg::UsageGauges database;
  database.open = 3;
  database.busy = 2;
  database.queries = 7;
  operations::Metrics metrics(database);
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  metrics.nightly_run({.started = started, .took = std::chrono::milliseconds(1500), .sent = 4, .failed = 1});
  metrics.nightly_run(
      {.started = started + std::chrono::hours(24), .took = std::chrono::milliseconds(250), .sent = 5, .failed = 0});
  metrics.nightly_progress(1'000'000, 250'000);
  for (int change : {1, 1, 1, 1, 1, 1, 1, 1, -1}) metrics.nightly_mails_in_flight(change);
  metrics.nightly_retries_waiting(12);
  metrics.nightly_mail_rate(40);
  const std::string text = metrics.text();
  const struct {
    const char* series;
    double value;
  } expected[] = {
      {"selatan_nightly_mails_sent_total", 9},
      {"selatan_nightly_mails_failed_total", 1},
      {"selatan_nightly_last_run_start_seconds", 1'700'086'400},
      {"selatan_nightly_last_run_duration_seconds", 0.25},
      {"selatan_nightly_last_run_succeeded", 1},
      {"selatan_nightly_run_consumers", 1'000'000},
      {"selatan_nightly_run_consumers_done", 250'000},
      {"selatan_nightly_mails_in_flight", 7},
      {"selatan_nightly_retries_waiting", 12},
      {"selatan_nightly_mail_rate_limit", 40},
      {"selatan_db_connections_open", 3},
      {"selatan_db_connections_busy", 2},
      {"selatan_db_queries_in_flight", 7},
  };
  for (const auto& e : expected) EXPECT_EQ(sample(text, e.series), e.value) << e.series << "\n" << text;
  metrics.nightly_run({.started = started, .took = std::chrono::seconds(1), .read = false});
  EXPECT_EQ(sample(metrics.text(), "selatan_nightly_last_run_succeeded"), 0);
}

TEST(Metrics, RepliesCountedOnTwoThreadsWhileScrapesRunAreAllShown) {
  pg::UsageGauges database;
  operations::Metrics metrics(database);
  const std::string route = "/konsumen/:id";
  constexpr int per_thread = 20'000;
  // Took 0.25 ms, exactly the 1 ms bound, and 20 s (beyond the last bound) in turn.
  const std::chrono::microseconds took[] = {std::chrono::microseconds(250), std::chrono::milliseconds(1),
                                            std::chrono::seconds(20)};
  auto serve = [&](int status) {
    for (int i = 0; i < per_thread; ++i)
      metrics.served({.route = route, .method = "GET", .status = status, .took = took[i % 3]});
  };
  std::thread first(serve, 200), second(serve, 200), third(serve, 404);
  for (int i = 0; i < 50; ++i) (void)metrics.text();
  first.join();
  second.join();
  third.join();
  const std::string text = metrics.text();
  const std::string ok = R"({method="GET",route="/konsumen/:id",status="200")";
  const struct {
    std::string series;
    double value;
  } expected[] = {
      {"selatan_http_requests_total" + ok + "}", 2 * per_thread},
      {"selatan_http_request_duration_seconds_count" + ok + "}", 2 * per_thread},
      {R"(selatan_http_requests_total{method="GET",route="/konsumen/:id",status="404"})", per_thread},
      {"selatan_http_request_duration_seconds_bucket" + ok + R"(,le="0.0005"})", 13'334},
      {"selatan_http_request_duration_seconds_bucket" + ok + R"(,le="0.001"})", 26'668},  // 1 ms is within 0.001
      {"selatan_http_request_duration_seconds_bucket" + ok + R"(,le="10"})", 26'668},
      {"selatan_http_request_duration_seconds_bucket" + ok + R"(,le="+Inf"})", 2 * per_thread},
  };
  for (const auto& e : expected) EXPECT_EQ(sample(text, e.series), e.value) << e.series << "\n" << text;
  EXPECT_NEAR(sample(text, "selatan_http_request_duration_seconds_sum" + ok + "}"),
              2 * (6'667 * 0.00025 + 6'667 * 0.001 + 6'666 * 20.0), 1e-6);
  // A scrape shows what was counted: the next one, with nothing new, shows the same.
  EXPECT_EQ(metrics.text(), text);
}

TEST(Metrics, TextReadsAsTheLibrarysSerializerWritesIt) {
  prometheus::Registry registry;
  prometheus::BuildCounter().Name("c_total").Help("Counted").Register(registry).Add({{"a", R"(x"y\z)"}, {"b", "2"}}).Increment(3);
  prometheus::BuildCounter().Name("unused_total").Help("No series").Register(registry);
  auto& gauges = prometheus::BuildGauge().Name("g").Register(registry);
  gauges.Add({}).Set(1'765'990'000.123456);
  gauges.Add({{"k", "small"}}).Set(1e-7);
  gauges.Add({{"k", "big"}}).Set(123456789012345678.0);
  gauges.Add({{"k", "low"}}).Set(-INFINITY);
  auto& histogram = prometheus::BuildHistogram().Name("h").Help("Spread").Register(registry).Add(
      {{"r", "/x"}}, prometheus::Histogram::BucketBoundaries{0.0005, 0.0025, 0.25, 1, 10});
  for (double v : {0.0001, 0.0025, 0.3, 11.0}) histogram.Observe(v);
  prometheus::BuildSummary().Name("s").Help("Quantiles").Register(registry).Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}}).Observe(2);
  const auto families = registry.Collect();
  const std::string ours = operations::exposition_text(families);
  const std::string library = prometheus::TextSerializer().Serialize(families);

  const auto our_samples = samples(ours), library_samples = samples(library);
  ASSERT_EQ(our_samples.size(), library_samples.size()) << ours << "\n" << library;
  for (const auto& [series, value] : library_samples) {
    ASSERT_TRUE(our_samples.count(series)) << series << "\n" << ours;
    EXPECT_DOUBLE_EQ(number(our_samples.at(series)), number(value)) << series;  // the library writes 16 digits
  }
  EXPECT_EQ(number(our_samples.at(R"(g{k="big"})")), 123456789012345678.0);  // ours read back exactly
  // The comment lines are the same, in the same order.
  auto comments = [](const std::string& text) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("#")) kept += line + "\n";
    return kept;
  };
  EXPECT_EQ(comments(ours), comments(library));
  EXPECT_NE(ours.find("h_bucket{r=\"/x\",le=\"0.0005\"} 1\n"), std::string::npos) << ours;

  // The same histogram written from its plain counts, as the replies' series are, reads the same.
  operations::ExpositionText plain;
  const double bounds[] = {0.0005, 0.0025, 0.25, 1, 10};
  const std::uint64_t buckets[] = {1, 1, 0, 1, 0, 1};
  plain.histogram("h", operations::ExpositionText::label_text({{"r", "/x"}}), bounds, buckets, 0.0001 + 0.0025 + 0.3 + 11);
  const auto from_counts = samples(std::move(plain).take());
  ASSERT_EQ(from_counts.size(), 8u);
  for (const auto& [series, value] : from_counts) EXPECT_EQ(number(value), number(our_samples.at(series))) << series;
}

TEST(Metrics, TextEscapesHelpAndSpellsNotANumber) {
  prometheus::Registry registry;
  prometheus::BuildGauge().Name("g").Help("a \\ help\nline").Register(registry).Add({{"k", "line\nbreak"}}).Set(NAN);
  EXPECT_EQ(operations::exposition_text(registry.Collect()),
            "# HELP g a \\\\ help\\nline\n# TYPE g gauge\ng{k=\"line\\nbreak\"} NaN\n");
}

namespace {

// A field of the service's /proc/<pid>/status ("VmRSS:  1234 kB"), in bytes.
double status_bytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// The CPU the kernel has counted for the service's process (user and system), in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(int pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The revision the build wrote for the binary under test.
std::string built_revision() {
  std::ifstream in(std::string(SELATAN_BINARY_DIR) + "/generated/build_revision.hpp");
  const std::regex define(R"re(#define SELATAN_REVISION "([^"]*)")re");
  for (std::string line; std::getline(in, line);)
    if (std::smatch m; std::regex_search(line, m, define)) return m[1];
  return "";
}

}  // namespace

// The build's version and revision, and the process's own series as /proc tells them of the service's process.
TEST(Metrics, StateTheBuildAndTheProcesssCpuMemoryAndDescriptors) {
  Service s({.descriptor_limit = 777});
  // Connections the scrape sees open: the service's descriptors grow by them.
  std::vector<std::unique_ptr<web::test::Connection>> held;
  auto scraped = s.request("GET", "/metrics");
  ASSERT_TRUE(scraped);
  const auto before = samples(scraped->body);
  for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<web::test::Connection>(s.port()));
  for (auto& c : held) {
    ASSERT_TRUE(c->send(web::test::request_text("GET", "/healthz")));
    ASSERT_TRUE(c->read_reply());
  }
  // Requests until the kernel has counted some of the service's CPU (it counts in clock ticks).
  for (int i = 0; i < 200000 && cpu_seconds(s.process().pid()) <= 0; ++i) {
    ASSERT_TRUE(held[i % held.size()]->send(web::test::request_text("GET", "/healthz")));
    ASSERT_TRUE(held[i % held.size()]->read_reply());
  }
  scraped = s.request("GET", "/metrics");
  ASSERT_TRUE(scraped);
  const std::string& text = scraped->body;
  const auto now = samples(text);
  const int pid = s.process().pid();

  // The revision is one of this checkout's commits (the one the binary was built at), as git names it, or
  // "unknown" in a tree without git's history.
  const std::string revision = built_revision();
  if (command_output(std::string("git -C ") + SELATAN_SOURCE_DIR + " rev-parse HEAD 2>/dev/null").empty()) {
    EXPECT_EQ(revision, "unknown");
  } else {
    EXPECT_EQ(revision.size(), 12u) << revision;
    EXPECT_EQ(command_output(std::string("git -C ") + SELATAN_SOURCE_DIR + " cat-file -t " + revision + " 2>&1"),
              "commit")
        << revision;
  }
  EXPECT_EQ(sample(text, R"(selatan_build_info{revision=")" + revision + R"(",version=")" +
                             std::string(SELATAN_VERSION_TEXT) + R"("})"),
            1)
      << text;
  EXPECT_NE(text.find("# TYPE selatan_build_info gauge\n"), std::string::npos);
  for (const char* counter : {"process_cpu_seconds_total"})
    EXPECT_NE(text.find(std::string("# TYPE ") + counter + " counter\n"), std::string::npos) << counter;
  for (const char* gauge : {"process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
                            "process_max_fds", "process_start_time_seconds"})
    EXPECT_NE(text.find(std::string("# TYPE ") + gauge + " gauge\n"), std::string::npos) << gauge;

  EXPECT_EQ(number(now.at("process_max_fds")), 777);
  // The descriptors: the twenty connections held, and the count near what /proc lists now.
  EXPECT_GE(number(now.at("process_open_fds")) - number(before.at("process_open_fds")), 20);
  EXPECT_NEAR(number(now.at("process_open_fds")), static_cast<double>(open_descriptors(pid)), 4);
  // Memory as the kernel tells it, within what a scrape may change.
  const double rss = number(now.at("process_resident_memory_bytes"));
  EXPECT_GT(rss, 1 << 20);
  EXPECT_NEAR(rss, status_bytes(pid, "VmRSS"), status_bytes(pid, "VmRSS") * 0.25);
  EXPECT_NEAR(number(now.at("process_virtual_memory_bytes")), status_bytes(pid, "VmSize"),
              status_bytes(pid, "VmSize") * 0.25);
  EXPECT_GE(number(now.at("process_virtual_memory_bytes")), rss);
  // CPU time: some spent starting, no more than the time since the start, and it never goes back.
  const double cpu = number(now.at("process_cpu_seconds_total"));
  EXPECT_GT(cpu, 0);
  EXPECT_GE(cpu, number(before.at("process_cpu_seconds_total")));
  EXPECT_LE(cpu, cpu_seconds(pid) + 0.001);
  const double started = number(now.at("process_start_time_seconds"));
  const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(started, wall);
  EXPECT_GT(started, wall - 60);
}

// The fields the process series take from a stat line, a name with blanks and parentheses among them.
TEST(Metrics, ReadsTheStatLinesFields) {
  const std::string line =
      "4242 (sel tan) (x)) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 130 0 0 20 0 5 0 12345 987654321 4321 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  const auto f = operations::stat_fields(line);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->utime_ticks, 250u);
  EXPECT_EQ(f->stime_ticks, 130u);
  EXPECT_EQ(f->vsize_bytes, 987654321u);
  EXPECT_EQ(f->rss_pages, 4321u);
  for (const char* bad : {"", "4242 sel", "4242 (x) S 1 2 3", "4242 (x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 2a0"})
    EXPECT_FALSE(operations::stat_fields(bad)) << bad;
}

// The reply memory budget as the server holds it: its limit from REPLY_MEMORY_LIMIT, and a scrape's own reply
// among the bytes held while it is made, since a route's handler holds the size of its last reply as it starts.
TEST(Metrics, StateTheReplyMemoryBudget) {
  Service s({.env = {{"REPLY_MEMORY_LIMIT", "3"}}});
  auto first = s.request("GET", "/metrics");
  ASSERT_TRUE(first);
  auto second = s.request("GET", "/metrics");
  ASSERT_TRUE(second);
  const auto now = samples(second->body);
  EXPECT_EQ(number(now.at("selatan_http_reply_memory_limit_bytes")), 3 << 20);
  EXPECT_GE(number(now.at("selatan_http_reply_memory_bytes")), static_cast<double>(first->body.size()));
  EXPECT_LT(number(now.at("selatan_http_reply_memory_bytes")), 3 << 20);
  EXPECT_EQ(number(now.at("selatan_http_requests_waiting_for_memory")), 0);
  // Metrics without a server show no budget.
  pg::UsageGauges database;
  EXPECT_EQ(operations::Metrics(database).text().find("selatan_http_reply_memory"), std::string::npos);
}
