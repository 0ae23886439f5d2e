// The metrics: what the service counts over real HTTP (requests by route template, never by path; the database
// gauges; broker failures), and what a nightly run and the gauges show in the text itself.
#include "operations/metrics.hpp"

#include <gtest/gtest.h>

#include <regex>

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
  auto scraped = s.request("GET", "/metrics");
  ASSERT_TRUE(scraped);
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

TEST(Metrics, ShowTheLastNightlyRunAndTheDatabaseGauges) {
  pg::UsageGauges database;
  database.open = 3;
  database.busy = 2;
  database.queries = 7;
  operations::Metrics metrics(database);
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  metrics.nightly_run(started, std::chrono::milliseconds(1500), nightly::RunTally{.sent = 4, .failed = 1});
  metrics.nightly_run(started + std::chrono::hours(24), std::chrono::milliseconds(250),
                      nightly::RunTally{.sent = 5, .failed = 0});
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
      {"selatan_db_connections_open", 3},
      {"selatan_db_connections_busy", 2},
      {"selatan_db_queries_in_flight", 7},
  };
  for (const auto& e : expected) EXPECT_EQ(sample(text, e.series), e.value) << e.series << "\n" << text;
  metrics.nightly_run(started, std::chrono::seconds(1), nightly::RunTally{.read = false});
  EXPECT_EQ(sample(metrics.text(), "selatan_nightly_last_run_succeeded"), 0);
}
