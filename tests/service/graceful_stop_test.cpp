// The service's graceful stop as a process, over real HTTP: readiness turns first, the API is served through
// SHUTDOWN_DELAY (new connections too), then the listener closes, idle connections close, the replies in flight
// end within SHUTDOWN_GRACE and close their connections, and the process ends with status 0; what the grace
// cuts is logged as cut; a second signal ends it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/http_client.hpp"
#include "support/service.hpp"
#include "support/write_bodies.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;
namespace http = selatan::web::test;
using Clock = std::chrono::steady_clock;

namespace {

void add_consumers(const FreshDatabase& db, int count) {
  db.sql("INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
         "date_birth, created_date, updated_date) SELECT 'c' || i || '@example.test', 'nik-' || i, 'Consumer ' || i, "
         "'Consumer ' || i || ' bin Ahmad', 'Jakarta', 5000000, 'ktp/' || i || '.jpg', 'selfie/' || i || '.jpg', "
         "'1990-05-17', now(), now() FROM generate_series(1, " + std::to_string(count) + ") i");
}

// Waits until `until`, reading what the service writes meanwhile (its access log), so that it never waits on a
// full pipe.
void pass_time(Child& service, Clock::time_point until) {
  while (Clock::now() < until) {
    (void)service.err();
    std::this_thread::sleep_for(20ms);
  }
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Reads and writes on fresh connections, one after another, until told to stop: how many were asked and which
// of them did not come back 200 (none expected).
struct Load {
  explicit Load(uint16_t port) : port(port) {
    thread = std::thread([this] {
      for (int i = 0; !stop; ++i) {
        const bool write = i % 2 == 1;
        std::optional<http::HttpReply> reply;
        try {
          reply = write ? http::request(this->port, "POST", "/transaksi/", {}, contract_body())
                        : http::request(this->port, "GET", "/konsumen/" + std::to_string(1 + i % 50));
        } catch (const std::exception&) {  // the connection refused
        }
        ++asked;
        if (!reply || reply->status != 200) failures.push_back((write ? "POST " : "GET ") +
                                                               (reply ? std::to_string(reply->status) : "no reply"));
      }
    });
  }
  std::vector<std::string> end() {
    stop = true;
    thread.join();
    return failures;
  }
  uint16_t port;
  std::atomic<bool> stop{false};
  int asked = 0;
  std::vector<std::string> failures;
  std::thread thread;
};

}  // namespace

// SHUTDOWN_DELAY 1 s, SHUTDOWN_GRACE 10 s, under a load of reads and writes: /readyz answers 503 within half a
// second of SIGTERM; the load is served through the delay, on new connections; then new connections are refused
// and a kept-alive idle one is closed, while a 20 MB listing that the client has not read yet arrives whole, and
// a request pipelined behind it is answered with "Connection: close"; the process ends with status 0 once it has.
TEST(GracefulStop, ReadinessTurnsFirstTheDelayServesThenInFlightListingsEndWhole) {
  Service service({.env = {{"SHUTDOWN_DELAY", "1"}, {"SHUTDOWN_GRACE", "10"}, {"ACCESS_LOG", "on"}}});
  add_consumers(service.db, 60'000);
  const uint16_t port = service.port();
  auto ready = service.request("GET", "/readyz");
  ASSERT_TRUE(ready && ready->status == 200);

  http::Connection idle(port);
  ASSERT_TRUE(idle.send(http::request_text("GET", "/healthz")));
  ASSERT_TRUE(idle.read_reply());
  http::Connection slow(port, 30s, false, 16 * 1024);
  ASSERT_TRUE(slow.send(http::request_text("GET", "/konsumen/") + http::request_text("GET", "/healthz")));
  std::this_thread::sleep_for(300ms);  // the listing has begun and waits on its client

  Load load(port);
  pass_time(service.process(), Clock::now() + 200ms);
  const auto signalled = Clock::now();
  service.process().signal(SIGTERM);
  std::optional<Clock::duration> not_ready;
  while (!not_ready && Clock::now() - signalled < 900ms) {
    (void)service.process().err();
    auto r = service.request("GET", "/readyz");
    if (!r) {
      (void)load.end();
      FAIL() << "no reply during the delay, " << ms(Clock::now() - signalled) << " ms after the signal\n"
             << service.process().err().substr(0, 3000);
    }
    if (r->status == 503) {
      not_ready = Clock::now() - signalled;
      EXPECT_EQ(r->body, R"({"ready":false,"checks":{"service":"stopping"}})");
    }
  }
  ASSERT_TRUE(not_ready);
  EXPECT_LT(*not_ready, 500ms);
  pass_time(service.process(), signalled + 700ms);
  const int asked_before_delay_end = load.asked;
  const auto failures = load.end();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_GT(asked_before_delay_end, 10);

  // Past the delay: the listener is closed, the idle connection too.
  pass_time(service.process(), signalled + 1300ms);
  EXPECT_THROW((void)http::request(port, "GET", "/healthz"), std::exception) << "a new connection after the delay";
  EXPECT_EQ(idle.wait_for_close(), http::PeerState::Closed);

  const auto listing = slow.read_reply();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(occurrences(listing->body, "\"Id\":"), 60'000);
  EXPECT_EQ(listing->body.back(), ']');
  const auto behind = slow.read_reply();
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->status, 200);
  EXPECT_EQ(behind->header("Connection"), "close");
  EXPECT_EQ(slow.wait_for_close(), http::PeerState::Closed);
  const auto read_all = Clock::now();

  const Outcome end = service.process().finish(15s);
  const auto ended = Clock::now();
  EXPECT_EQ(end.status, 0);
  EXPECT_LT(ended - signalled, 1s + 10s);
  EXPECT_EQ(end.err.find(" cut\n"), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("GET /konsumen/ 200 "), std::string::npos);
  std::cout << "readiness 503 after " << ms(*not_ready) << " ms; " << asked_before_delay_end
            << " requests served in the delay; the listing read whole " << ms(read_all - signalled)
            << " ms after the signal; the process ended " << ms(ended - read_all) << " ms after that\n";
}

// SHUTDOWN_GRACE 1 s with no delay: a listing whose client reads nothing is cut when the grace is over, and its
// line in the access log says so; the process ends with status 0 right after.
TEST(GracefulStop, AListingStillGoingWhenTheGraceEndsIsCutAndLoggedAsCut) {
  Service service({.env = {{"SHUTDOWN_GRACE", "1"}, {"ACCESS_LOG", "on"}}});
  add_consumers(service.db, 60'000);
  http::Connection stalled(service.port(), 10s, false, 16 * 1024);
  ASSERT_TRUE(stalled.send(http::request_text("GET", "/konsumen/")));
  std::this_thread::sleep_for(300ms);
  const auto signalled = Clock::now();
  service.process().signal(SIGTERM);
  const Outcome end = service.process().finish(10s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(end.status, 0);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  const auto line = end.err.find("GET /konsumen/ 200 ");
  ASSERT_NE(line, std::string::npos) << end.err;
  EXPECT_EQ(end.err.substr(end.err.find('\n', line) - 4, 5), " cut\n") << end.err;
  std::cout << "the process ended " << ms(took) << " ms after the signal, its grace 1 s\n";
}

// A second signal during the delay ends the process at once.
TEST(GracefulStop, ASecondSignalEndsTheProcessAtOnce) {
  Service service({.env = {{"SHUTDOWN_DELAY", "30"}, {"SHUTDOWN_GRACE", "30"}}});
  service.process().signal(SIGTERM);
  ASSERT_TRUE(service.process().wait_for_err("selatan: stopping: /readyz answers 503", 5s))
      << service.process().err();
  auto r = service.request("GET", "/konsumen/1");
  ASSERT_TRUE(r) << "the delay serves";
  const auto again = Clock::now();
  service.process().signal(SIGINT);
  const Outcome end = service.process().finish(10s);
  EXPECT_EQ(end.status, 0);
  EXPECT_LT(Clock::now() - again, 2s);
}
