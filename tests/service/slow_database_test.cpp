// The service over a database that is slow or breaks under it, over real HTTP: a write's reply tells whether it
// happened (and its audit event agrees), reads outlive ended backends, and a locked table delays only the requests that need it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <csignal>
#include <sstream>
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

// One request on a connection of its own, with its request id when one is given, waiting up to 90 s for the reply;
// status 0 when none came.
int status_of(const Service& s, const std::string& method, const std::string& target, const std::string& body,
              const std::string& request_id = {}) {
  http::Connection c(s.port(), 90s);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!request_id.empty()) headers.emplace_back("X-Request-Id", request_id);
  if (!c.send(http::request_text(method, target, headers, body))) return 0;
  auto reply = c.read_reply();
  return reply ? reply->status : 0;
}

std::string contract(int i) {
  return R"({"Id_konsumen":1,"No_kontrak":"K-)" + std::to_string(i) +
         R"(","Otr":20000000,"Admin_fee":300000,"Jml_cicilan":24,"Jml_bunga":3,"Nama_aset":"Mobil"})";
}

void add_consumers(const FreshDatabase& db, int count) {
  db.sql("INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
         "date_birth, created_date, updated_date) SELECT 'c' || i || '@example.test', 'nik-' || i, 'Consumer ' || i, "
         "'Consumer ' || i || ' bin Ahmad', 'Jakarta', 5000000, 'ktp/' || i || '.jpg', 'selfie/' || i || '.jpg', "
         "'1990-05-17', now(), now() FROM generate_series(1, " + std::to_string(count) + ") i");
}

// The value of a metric without labels in the service's /metrics, or -1.
double metric(const Service& s, const std::string& name) {
  auto reply = s.request("GET", "/metrics");
  if (!reply || reply->status != 200) return -1;
  const auto at = reply->body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(reply->body.substr(at + name.size() + 2));
}

void add_contracts(const FreshDatabase& db, int count) {
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
         "created_date, updated_date) SELECT i, 1, 'K-' || i, 1, 1, 1, 1, 'old', now(), now() "
         "FROM generate_series(1, " + std::to_string(count) + ") i");
}

}  // namespace

// 40 writes at once on a locked table: whatever each is answered, its row and its audit event agree: every 200 is
// stored with exactly one event, every 500 is stored with none, also for the writes whose deadline passes just as
// the lock goes, and for those whose backends are ended while they wait on the lock.
TEST(SlowDatabase, EveryWriteAnswered200IsStoredAndEveryWriteAnswered500IsNot) {
  enum class Fault { lock, ended_backends };
  struct Case {
    const char* method;
    const char* deadline;  // DB_STATEMENT_TIMEOUT
    std::chrono::milliseconds lock;
    Fault fault = Fault::lock;
  };
  for (const Case& c : {Case{"POST", "1", 3s}, Case{"PUT", "1", 3s}, Case{"POST", "30", 33s},
                        Case{"POST", "30", 3s, Fault::ended_backends}, Case{"PUT", "30", 3s, Fault::ended_backends}}) {
    SCOPED_TRACE(std::string(c.method) + " with a deadline of " + c.deadline + " s" +
                 (c.fault == Fault::ended_backends ? ", backends ended" : ""));
    Service service({.env = {{"DB_STATEMENT_TIMEOUT", c.deadline}}});
    const bool update = std::string(c.method) == "PUT";
    if (update) add_contracts(service.db, 40);
    std::vector<int> status(40);
    {
      TableLock lock(service.db, "transaksis", c.lock);
      std::vector<std::thread> writers;
      for (int i = 0; i < 40; ++i)
        writers.emplace_back([&, i] {
          const std::string target = update ? "/transaksi/" + std::to_string(i + 1) : "/transaksi/";
          status[i] = status_of(service, c.method, target, contract(1000 + i), "w-" + std::to_string(i));
        });
      if (c.fault == Fault::ended_backends) {
        // The writes that wait on the lock lose their backends, twice; those queued behind them go on later.
        for (int round = 0; round < 2; ++round) {
          std::this_thread::sleep_for(800ms);
          service.db.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
                         service.db.name() + "' AND query LIKE 'WITH w AS (%' AND pid <> pg_backend_pid()");
        }
      }
      for (auto& w : writers) w.join();
    }
    int answered_500 = 0;
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(status[i] == 200 || status[i] == 500) << "write " << i << " answered " << status[i];
      answered_500 += status[i] == 500;
      const std::string stored =
          service.db.sql("SELECT count(*) FROM transaksis WHERE no_kontrak = 'K-" + std::to_string(1000 + i) + "'");
      EXPECT_EQ(stored, status[i] == 200 ? "1" : "0") << "write " << i << " answered " << status[i];
      const std::string events = service.db.sql(
          "SELECT count(*) || '|' || count(*) FILTER (WHERE status = 200 AND method = '" + std::string(c.method) +
          "') FROM audit_events WHERE request_id = 'w-" + std::to_string(i) + "'");
      EXPECT_EQ(events, status[i] == 200 ? "1|1" : "0|0") << "write " << i << " answered " << status[i];
    }
    EXPECT_EQ(service.db.sql("SELECT count(*) FROM audit_events"), std::to_string(40 - answered_500));
    if (c.fault == Fault::ended_backends) {
      EXPECT_GT(answered_500, 0) << "no write lost its backend";
    }
  }
}

// Listings asked for at once queue behind each other on the listings' connection; each statement's deadline (1 s
// here) counts from when the database starts on it, so none fails though the last waits longer than that. The
// listing is cut down until one takes at most a tenth of the deadline on this machine (a sanitizer build is
// slower), and enough are asked for that the last of them waits well past the deadline.
TEST(SlowDatabase, ListingsQueuedBehindEachOtherKeepTheirOwnDeadline) {
  Service service({.env = {{"DB_STATEMENT_TIMEOUT", "1"}}});
  add_konsumen(service.db, "id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               "1, 'a@example.test', '1', 'Ani', 'Ani', 'Jakarta', 1, 'k.jpg', 's.jpg', '1990-01-01'");
  int contracts = 8'000;
  add_contracts(service.db, contracts);
  // How long one listing takes alone; a listing past the deadline counts as taking twice as long.
  auto one_listing = [&] {
    const auto asked = std::chrono::steady_clock::now();
    const int status = status_of(service, "GET", "/transaksi/", "");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    return status == 200 ? took : std::max(took, 1.0) * 2;
  };
  one_listing();  // the route's reply size becomes known
  double alone = one_listing();
  while (alone > 0.1 && contracts > 100) {
    contracts = std::max(100, int(contracts * 0.08 / alone));
    service.db.sql("DELETE FROM transaksis WHERE id > " + std::to_string(contracts));
    alone = one_listing();
  }
  const int count = std::clamp(int(8.0 / std::max(alone, 0.01)), 40, 300);
  std::vector<int> status(count);
  std::vector<std::chrono::steady_clock::duration> took(count);
  std::vector<std::thread> readers;
  for (int i = 0; i < count; ++i)
    readers.emplace_back([&, i] {
      const auto asked = std::chrono::steady_clock::now();
      status[i] = status_of(service, "GET", "/transaksi/", "");
      took[i] = std::chrono::steady_clock::now() - asked;
    });
  for (auto& r : readers) r.join();
  for (int i = 0; i < count; ++i) EXPECT_EQ(status[i], 200) << "listing " << i << " of " << count;
  // The last of them waited past the deadline, so the deadline did not count the wait.
  EXPECT_GT(*std::max_element(took.begin(), took.end()), 1s) << count << " listings of " << alone << " s each";
}

// Every backend of the service ended every half second for 8 s under 8 readers, by id and of listings: no read
// fails, a listing whose rows had begun to come included.
TEST(SlowDatabase, ReadsOutliveEndedBackends) {
  Service service;
  add_konsumen(service.db, "id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               "1, 'a@example.test', '1', 'Ani', 'Ani', 'Jakarta', 1, 'k.jpg', 's.jpg', '1990-01-01'");
  add_contracts(service.db, 2000);
  std::atomic<bool> reading{true};
  std::atomic<int> reads{0}, ended{0};
  std::vector<std::string> failures;
  std::mutex failures_lock;
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&, r] {
      const char* target = std::array{"/konsumen/1", "/transaksi/1", "/transaksi/", "/konsumen/"}[r % 4];
      while (reading) {
        auto reply = service.request("GET", target);
        ++reads;
        if (!reply || reply->status != 200) {
          std::lock_guard hold(failures_lock);
          failures.push_back(std::string(target) + " answered " + (reply ? std::to_string(reply->status) : "nothing"));
        }
      }
    });
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    ended += std::stoi(service.db.sql(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + service.db.name() +
        "' AND backend_type = 'client backend' AND pid <> pg_backend_pid()"));
  }
  reading = false;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << reads << " reads failed, the first: " << failures[0];
  EXPECT_GT(ended, 16);
  EXPECT_GT(reads, 100);
}

// Updates of instalments pile up on their locked table; a consumer read still answers at once.
TEST(SlowDatabase, ALockedTableDelaysOnlyTheRequestsThatNeedIt) {
  Service service;
  add_konsumen(service.db, "id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               "1, 'a@example.test', '1', 'Ani', 'Ani', 'Jakarta', 1, 'k.jpg', 's.jpg', '1990-01-01'");
  service.db.sql("INSERT INTO transaksi_details (id, id__transaksi, bulan, cicilan, created_date, updated_date) "
                 "VALUES (1, 1, 1, 100, now(), now())");
  TableLock lock(service.db, "transaksi_details", 10s);
  std::vector<std::thread> writers;
  for (int i = 0; i < 40; ++i)
    writers.emplace_back([&] {
      (void)status_of(service, "PUT", "/transaksidetails/1", R"({"Id_Transaksi":1,"Bulan":1,"Cicilan":200})");
    });
  std::this_thread::sleep_for(1s);
  const auto before = std::chrono::steady_clock::now();
  auto reply = service.request("GET", "/konsumen/1");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(took, 3s) << "the read waited behind the locked table";
  for (auto& w : writers) w.join();
}

// Reads that stall on a locked table, a pair every 300 ms, open every place of both I/O threads' connection sets
// (each read finds the ones before it stalled), as earlier load does. Then 20 clients ask for the listing of
// 100,000 consumers and read nothing: for 20 s a consumer read still answers within a second and /readyz stays
// 200, since held listings never take the connections kept for short reads.
TEST(SlowDatabase, ListingsHeldByClientsThatDoNotReadLeaveShortReadsTheirConnections) {
  Service service;
  add_consumers(service.db, 100'000);
  add_contracts(service.db, 1);
  const double places = 2 * (2 + 4);  // two I/O threads, each with its size and its spare places
  {
    TableLock lock(service.db, "transaksis", 3500ms);
    std::vector<std::thread> stalled;
    for (int pair = 0; pair < 11 && metric(service, "selatan_db_connections_open") < places; ++pair) {
      for (int i = 0; i < 2; ++i) stalled.emplace_back([&] { (void)status_of(service, "GET", "/transaksi/1", ""); });
      std::this_thread::sleep_for(300ms);
    }
    for (auto& t : stalled) t.join();
  }
  ASSERT_EQ(metric(service, "selatan_db_connections_open"), places) << "earlier load left places unopened";

  std::vector<std::unique_ptr<http::Connection>> holders;
  for (int i = 0; i < 20; ++i) {
    holders.push_back(std::make_unique<http::Connection>(service.port(), 60s, false, 16 * 1024));
    ASSERT_TRUE(holders.back()->send(http::request_text("GET", "/konsumen/")));
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  int rounds = 0;
  std::chrono::steady_clock::duration slowest{};
  while (std::chrono::steady_clock::now() < until) {
    const auto asked = std::chrono::steady_clock::now();
    auto read = service.request("GET", "/konsumen/1");
    const auto took = std::chrono::steady_clock::now() - asked;
    slowest = std::max(slowest, took);
    ASSERT_TRUE(read) << "round " << rounds;
    EXPECT_EQ(read->status, 200) << "round " << rounds;
    EXPECT_LT(took, 1s) << "round " << rounds;
    auto ready = service.request("GET", "/readyz");
    ASSERT_TRUE(ready) << "round " << rounds;
    EXPECT_EQ(ready->status, 200) << "round " << rounds << ": " << ready->body;
    ++rounds;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(rounds, 20) << "slowest read " << std::chrono::duration<double>(slowest).count() << " s";
}

// The database's client library writes the server's notices on stderr unless told otherwise: reads of consumers
// that each draw a notice from the server (the table behind a view whose function raises one), 240 of them from
// 8 clients at once, give at most ten lines a second on stderr, each marked as the database's, the rest counted.
TEST(SlowDatabase, TheDatabaseClientsOwnLinesKeepToTheFailureLogsLimit) {
  Service service;
  add_konsumen(service.db, "id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               "1, 'a@example.test', '1', 'Ani', 'Ani', 'Jakarta', 1, 'k.jpg', 's.jpg', '1990-01-01'");
  service.db.sql("CREATE FUNCTION noisy() RETURNS boolean LANGUAGE plpgsql AS "
                 "$$ BEGIN RAISE NOTICE 'a consumer was read'; RETURN true; END $$; "
                 "ALTER TABLE konsumens RENAME TO konsumens_kept; "
                 "CREATE VIEW konsumens AS SELECT * FROM konsumens_kept WHERE noisy()");
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) answered += service.request("GET", "/konsumen/1") ? 1 : 0;
    });
  for (auto& t : readers) t.join();
  std::this_thread::sleep_for(2500ms);  // the count of the last second's left-out lines is written
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  service.process().signal(SIGTERM);
  const auto result = service.process().finish();
  std::istringstream lines(result.err);
  int written = 0, told = 0, noticed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("not shown") != std::string::npos) {
      ++told;
      continue;
    }
    ++written;
    if (line.find("a consumer was read") == std::string::npos) continue;
    ++noticed;
    EXPECT_EQ(line, "selatan: database says: NOTICE:  a consumer was read");
  }
  EXPECT_EQ(answered, 240);
  EXPECT_GT(noticed, 0) << result.err;
  EXPECT_LE(written, 10 * (int(seconds) + 2)) << written << " lines in " << seconds << " s:\n" << result.err;
  EXPECT_GT(told, 0) << "no line was left out:\n" << result.err;
}
