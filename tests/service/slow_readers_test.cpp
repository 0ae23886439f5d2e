// The service's replies to clients that read slowly, stop reading or leave, over real HTTP: a listing read steadily
// for longer than the write limit arrives whole, listings asked for by clients that left at once are not built
// ahead of the next client's, and thousands of clients that stop reading keep the service's memory within its
// reply budget.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/http_client.hpp"
#include "support/sanitized.hpp"
#include "support/service.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;
namespace http = selatan::web::test;

namespace {

void add_consumers(const FreshDatabase& db, int count) {
  db.sql("INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
         "date_birth, created_date, updated_date) SELECT 'c' || i || '@example.test', 'nik-' || i, 'Consumer ' || i, "
         "'Consumer ' || i || ' bin Ahmad', 'Jakarta', 5000000, 'ktp/' || i || '.jpg', 'selfie/' || i || '.jpg', "
         "'1990-05-17', now(), now() FROM generate_series(1, " + std::to_string(count) + ") i");
}

// The whole reply to GET /konsumen/ on a fresh connection, read as fast as it comes: its length and how long it
// took.
std::pair<std::size_t, std::chrono::steady_clock::duration> timed_listing(const Service& s) {
  const auto asked = std::chrono::steady_clock::now();
  auto reply = s.request("GET", "/konsumen/");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(reply && reply->status == 200);
  return {reply ? reply->body.size() : 0, took};
}

// The process's resident memory, or its peak since the last reset_peak(), in KiB.
long memory_kib(int pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}
void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Lets this process open as many descriptors as its hard limit allows (the service started after it inherits it).
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// A client that asks for a 33 MB listing and stops reading after its head: the service holds about the listing's
// window (the rows wait in the database), not the listing, and serves others meanwhile; the listing goes on once
// the client reads again.
TEST(SlowReaders, AClientThatStopsReadingHoldsNoMoreThanItsWindow) {
  Service service;
  add_consumers(service.db, 110'000);
  const int pid = service.process().pid();
  const long idle = memory_kib(pid, "VmRSS:");
  reset_peak(pid);
  http::Connection stopped(service.port(), 60s, false, 16 * 1024);
  ASSERT_TRUE(stopped.send(http::request_text("GET", "/konsumen/")));
  std::this_thread::sleep_for(3s);
  auto other = service.request("GET", "/konsumen/7");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  const long held = memory_kib(pid, "VmHWM:") - idle;
  // Well under the listing's 33 MB (the window, the database's connections and their buffers); under the
  // sanitizers freed blocks stay in quarantine, so resident memory measures nothing there.
  if (!sanitized) {
    EXPECT_LT(held, 16 * 1024) << "KiB above idle";
  }
  const auto rest = stopped.read_reply();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->header("Transfer-Encoding"), "chunked");
  EXPECT_GT(rest->body.size(), 31'000'000u);
  EXPECT_EQ(rest->body.back(), ']');
}

// A filtered, ordered listing of the same size streams the same way: the client that stops reading holds about
// its window, and the rows come whole and in their order once it reads again.
TEST(SlowReaders, AFilteredOrderedListingHoldsNoMoreThanItsWindowEither) {
  Service service;
  add_consumers(service.db, 110'000);
  const int pid = service.process().pid();
  const long idle = memory_kib(pid, "VmRSS:");
  reset_peak(pid);
  http::Connection stopped(service.port(), 60s, false, 16 * 1024);
  ASSERT_TRUE(stopped.send(
      http::request_text("GET", "/konsumen/?Full_name=like.Consumer*&Salary=eq.5000000&order=Nik.desc")));
  std::this_thread::sleep_for(3s);
  auto other = service.request("GET", "/konsumen/?Nik=eq.nik-7");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->body.substr(0, 9), "[{\"Id\":7,");
  const long held = memory_kib(pid, "VmHWM:") - idle;
  if (!sanitized) {
    EXPECT_LT(held, 16 * 1024) << "KiB above idle";
  }
  const auto rest = stopped.read_reply();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->header("Transfer-Encoding"), "chunked");
  EXPECT_GT(rest->body.size(), 31'000'000u);
  EXPECT_EQ(rest->body.substr(0, 13), "[{\"Id\":99999,");
  EXPECT_EQ(rest->body.back(), ']');
}

// About 33 MB read at about 1 MB/s: more than 30 s, the write limit, and it arrives whole.
TEST(SlowReaders, AListingReadSteadilyForLongerThanTheWriteLimitArrivesWhole) {
  Service service({.env = {{"ACCESS_LOG", "on"}}});
  add_consumers(service.db, 110'000);
  const std::size_t body = timed_listing(service).first;
  ASSERT_GT(body, 31'000'000u);
  http::Connection slow(service.port(), 60s, false, 16 * 1024);
  ASSERT_TRUE(slow.send(http::request_text("GET", "/konsumen/")));
  const auto started = std::chrono::steady_clock::now();
  const std::size_t got = slow.read_paced(body + 4096, 32 * 1024, 31ms);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_GT(got, body);  // the head and the whole body
  service.process().signal(SIGTERM);
  const std::string err = service.process().finish().err;
  EXPECT_EQ(err.find(" cut\n"), std::string::npos) << err;
}

// 150 clients ask for the listing and leave at once: the next listing is not delayed by more than a few of its own
// lengths (were the 150 built ahead of it, it would wait about 150 of them), and the requests of those that left
// show in the access log as cut. The bound leaves room for a loaded machine and the sanitizers.
TEST(SlowReaders, ListingsOfClientsThatLeftAreNotBuiltAheadOfTheNextOne) {
  Service service({.env = {{"ACCESS_LOG", "on"}}});
  add_consumers(service.db, 4'000);
  timed_listing(service);  // the route's reply size becomes known
  const auto alone = timed_listing(service).second;
  std::vector<std::unique_ptr<http::Connection>> left;
  for (int i = 0; i < 150; ++i) {
    left.push_back(std::make_unique<http::Connection>(service.port()));
    ASSERT_TRUE(left.back()->send(http::request_text("GET", "/konsumen/")));
  }
  for (auto& c : left) c->close();
  const auto next = timed_listing(service).second;
  EXPECT_LT(next, 6 * alone + 1s) << "alone " << std::chrono::duration<double>(alone).count() << " s, next "
                                     << std::chrono::duration<double>(next).count() << " s";
  std::this_thread::sleep_for(500ms);
  service.process().signal(SIGTERM);
  const std::string err = service.process().finish().err;
  EXPECT_NE(err.find(" GET /konsumen/ 499 0 "), std::string::npos) << err.substr(0, 2000);
}

// 3,000 clients ask for a page of about 1 MB (a reply held whole) and never read it, under a budget of 64 MiB:
// the replies that cannot be sent keep counting against the budget, so the others wait for room (and take it
// from those whose clients have taken nothing for seconds) instead of all being made. The service's memory grows
// by the budget and the connections' own few KiB, not by 3 GB, and a read of one record is answered meanwhile.
TEST(SlowReaders, ThousandsOfClientsThatStopReadingKeepMemoryWithinTheBudget) {
  raise_descriptor_limit();
  Service service({.env = {{"REPLY_MEMORY_LIMIT", "64"}}});
  add_consumers(service.db, 3'000);
  const std::string page = "/konsumen/?limit=2900";
  auto first = service.request("GET", page);  // the route's reply size becomes known
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  ASSERT_GT(first->body.size(), 950'000u);
  ASSERT_LT(first->body.size(), std::size_t{1} << 20);  // held whole, sent with its length
  const int pid = service.process().pid();
  const long idle = memory_kib(pid, "VmRSS:");
  reset_peak(pid);

  constexpr int clients = 3'000;
  std::vector<std::unique_ptr<http::Connection>> stopped;
  stopped.reserve(clients);
  const std::string asked = http::request_text("GET", page);
  for (int i = 0; i < clients; ++i) {
    stopped.push_back(std::make_unique<http::Connection>(service.port(), 60s, false, 16 * 1024));
    ASSERT_TRUE(stopped.back()->send(asked)) << i;
  }
  std::this_thread::sleep_for(7s);  // past the 5 s after which stalled replies are cut for the others
  const auto read_started = std::chrono::steady_clock::now();
  auto one = service.request("GET", "/konsumen/1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - read_started, 2s);
  const long grown = memory_kib(pid, "VmHWM:") - idle;
  // Under the sanitizers freed blocks stay in quarantine, so resident memory measures nothing there.
  if (!sanitized) {
    EXPECT_LE(grown, 128 * 1024) << "KiB above idle";
  }
  std::cout << "[ figures  ] " << clients << " stopped clients: the service grew " << grown / 1024 << " MiB\n";
}
