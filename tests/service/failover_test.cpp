// The service over a primary and a standby of the test's own: when the primary stops at once and the standby is
// promoted, reads come back, writes go on and no write's reply lies; with DB_READ_HOSTS the listings read on the
// replica (its statement log shows them) and everything else on the primary, and on the primary again when the
// replica is stopped or silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/http_client.hpp"
#include "support/own_cluster.hpp"
#include "support/service.hpp"
#include "support/silent_peer.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;
namespace http = selatan::web::test;

namespace {

using Clock = std::chrono::steady_clock;

// The settings of a service on the own cluster's database "selatan".
std::map<std::string, std::string> on_cluster(const std::string& hosts, const std::string& ports) {
  return {{"DB_HOST", hosts},       {"DB_PORT", ports},
          {"DB_USER", "postgres"},  {"DB_PASSWORD", OwnCluster::password},
          {"DB_NAME", "selatan"},   {"DB_STATEMENT_TIMEOUT", "4"}};
}

std::string contract(const std::string& kontrak) {
  return R"({"Id_konsumen":3,"No_kontrak":")" + kontrak +
         R"(","Otr":20000000,"Admin_fee":300000,"Jml_cicilan":24,"Jml_bunga":3,"Nama_aset":"Mobil"})";
}

// The consumer that the contracts name, so that the contract listing shows them.
void add_consumer(const OwnCluster& cluster) {
  cluster.sql(cluster.primary_port(),
              "INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, "
              "foto_selfie, date_birth, created_date, updated_date) VALUES (3, 'budi@example.test', '3174', 'Budi', "
              "'Budi', 'Jakarta', 5000000, 'k.jpg', 's.jpg', '1990-05-17', now(), now())",
              "selatan");
}

// One request on a connection of its own; status 0 when no reply came.
int status_of(uint16_t port, const std::string& method, const std::string& target, const std::string& body = {}) {
  http::Connection c(port, 30s);
  if (!c.send(http::request_text(method, target, {}, body.empty() ? std::nullopt : std::optional<std::string_view>(body))))
    return 0;
  auto reply = c.read_reply();
  return reply ? reply->status : 0;
}

struct Answer {
  std::string kontrak;  // the write's contract number; empty for a read
  int status = 0;
  Clock::time_point sent, answered;
};

// The contract numbers in the server's "transaksis", each once per row.
std::multiset<std::string> stored_contracts(const OwnCluster& cluster, uint16_t port) {
  std::multiset<std::string> out;
  std::istringstream rows(
      cluster.sql(port, "SELECT coalesce(string_agg(no_kontrak, E'\\n'), '') FROM transaksis", "selatan"));
  for (std::string line; std::getline(rows, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The standby is listed first: writes find the server that takes them, before the failover and after it.
TEST(Failover, ThePromotedStandbyServesReadsAndWritesAndNoWriteReplyLies) {
  // The writes in flight when the primary stops have committed there and on the standby, unanswered.
  OwnCluster cluster(100ms);
  cluster.sql(cluster.primary_port(), "CREATE DATABASE selatan");
  const std::string standby = std::to_string(cluster.standby_port()), primary = std::to_string(cluster.primary_port());
  Service service({.env = on_cluster("127.0.0.1,127.0.0.1", standby + "," + primary)});
  add_consumer(cluster);

  std::mutex mu;
  std::vector<Answer> answers;
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int t = 0; t < 8; ++t)
    load.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        Answer a;
        a.sent = Clock::now();
        if (i % 2 == 0) {
          a.kontrak = "F-" + std::to_string(t) + "-" + std::to_string(i);
          a.status = status_of(service.port(), "POST", "/transaksi/", contract(a.kontrak));
        } else {
          a.status = status_of(service.port(), "GET", i % 4 == 1 ? "/transaksi/" : "/konsumen/3");
        }
        a.answered = Clock::now();
        std::lock_guard lock(mu);
        answers.push_back(a);
        if (a.status != 200) std::this_thread::sleep_for(20ms);  // no busy loop while the database is away
      }
    });
  std::this_thread::sleep_for(1s);
  cluster.stop_primary_immediately();
  const auto stopped = Clock::now();  // nothing answers on the primary from here on
  cluster.promote_standby();
  const auto promoted = Clock::now();

  // Until a read and a write asked after the stop have been answered 200, and a little longer.
  auto first_after = [&](bool write, Clock::time_point from) -> std::optional<Clock::time_point> {
    std::lock_guard lock(mu);
    std::optional<Clock::time_point> first;
    for (const Answer& a : answers)
      if (a.kontrak.empty() != write && a.status == 200 && a.sent >= from && (!first || a.answered < *first))
        first = a.answered;
    return first;
  };
  for (auto until = Clock::now() + 15s; Clock::now() < until && !(first_after(false, stopped) && first_after(true, stopped));)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& t : load) t.join();

  const auto read_back = first_after(false, stopped);
  const auto write_back = first_after(true, stopped);
  ASSERT_TRUE(read_back) << "no read was answered after the primary stopped";
  ASSERT_TRUE(write_back) << "no write was answered after the standby was promoted";
  EXPECT_LE(seconds_between(stopped, *read_back), 10.0);
  std::printf("failover: standby promoted %.2f s after the primary stopped; first good read %.2f s and first good write "
              "%.2f s after the stop\n",
              seconds_between(stopped, promoted), seconds_between(stopped, *read_back),
              seconds_between(stopped, *write_back));

  // Every write answered 200 is in the promoted database once, none answered 500 is; a 504 may be either.
  const std::multiset<std::string> stored = stored_contracts(cluster, cluster.standby_port());
  std::map<int, int> by_status;
  int stored_before = 0;
  for (const Answer& a : answers) {
    if (a.kontrak.empty()) continue;
    ++by_status[a.status];
    const auto n = stored.count(a.kontrak);
    if (a.status == 200) {
      EXPECT_EQ(n, 1u) << a.kontrak << " answered 200";
      if (a.answered < stopped) ++stored_before;
    } else if (a.status == 500) {
      EXPECT_EQ(n, 0u) << a.kontrak << " answered 500";
    } else {
      EXPECT_EQ(a.status, 504) << a.kontrak;
      EXPECT_LE(n, 1u) << a.kontrak;
    }
  }
  EXPECT_GT(stored_before, 0) << "no write was stored before the stop";
  for (const auto& [status, count] : by_status) std::printf("failover: %d writes answered %d\n", count, status);
  if (HasFailure()) std::printf("the service's stderr:\n%s\n", service.process().err().c_str());
  // Nothing but these writes made contracts.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(by_status[200]) +
                               std::count_if(answers.begin(), answers.end(), [&](const Answer& a) {
                                 return a.status == 504 && stored.count(a.kontrak) == 1;
                               }));
}

// The listings and the export read on the replica, the reads by id and the writes on the primary; with the
// replica stopped, the listings read on the primary.
TEST(Failover, ListingsReadOnTheReplicaAndEverythingElseOnThePrimary) {
  OwnCluster cluster;
  cluster.sql(cluster.primary_port(), "CREATE DATABASE selatan");
  auto env = on_cluster("127.0.0.1", std::to_string(cluster.primary_port()));
  env["DB_READ_HOSTS"] = "127.0.0.1:" + std::to_string(cluster.standby_port());
  Service service({.env = env});
  add_consumer(cluster);

  ASSERT_EQ(status_of(service.port(), "POST", "/transaksi/", contract("R-1")), 200);
  const std::string id = cluster.sql(cluster.primary_port(), "SELECT id FROM transaksis", "selatan");
  // Each request, and a statement only it sends.
  struct Case {
    std::string target, statement;
    bool on_replica;
  } cases[] = {
      {"/transaksi/", "FROM konsumens join transaksis", true},
      {"/transaksi/?limit=1", "OFFSET $", true},
      {"/konsumen/", "FROM \"konsumens\" T0\n", true},
      {"/konsumen_excel/report", "FROM \"konsumens\" T0\n", true},
      {"/transaksi/" + id, "FROM \"transaksis\" T0 WHERE T0.\"id\" = $1", false},
      {"/konsumen/3", "FROM \"konsumens\" T0 WHERE T0.\"id\" = $1", false},
  };
  for (const Case& c : cases) {
    const std::string primary_before = cluster.primary_log(), replica_before = cluster.standby_log();
    auto reply = service.request("GET", c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 200) << c.target;
    if (c.target.starts_with("/transaksi/")) {
      EXPECT_NE(reply->body.find("R-1"), std::string::npos) << c.target;
    }
    const std::string on_primary = cluster.primary_log().substr(primary_before.size());
    const std::string on_replica = cluster.standby_log().substr(replica_before.size());
    EXPECT_EQ(on_replica.find(c.statement) != std::string::npos, c.on_replica) << c.target << "\n" << on_replica;
    EXPECT_EQ(on_primary.find(c.statement) != std::string::npos, !c.on_replica) << c.target << "\n" << on_primary;
  }
  EXPECT_EQ(cluster.standby_log().find("INSERT"), std::string::npos);
  EXPECT_NE(cluster.primary_log().find("INSERT INTO \"transaksis\""), std::string::npos);

  // The replica gone, its reads go to the primary.
  cluster.stop_standby();
  const std::string primary_before = cluster.primary_log();
  ASSERT_EQ(status_of(service.port(), "POST", "/transaksi/", contract("R-2")), 200);
  auto reply = service.request("GET", "/transaksi/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("R-2"), std::string::npos) << reply->body;
  EXPECT_NE(cluster.primary_log().substr(primary_before.size()).find("FROM konsumens join transaksis"), std::string::npos);
}

// A replica that accepts connections and never answers (its host frozen, say) is passed over for the primary.
TEST(Failover, ListingsReadOnThePrimaryWhenTheReplicaIsSilent) {
  SilentPeer replica;
  Service service({.env = {{"DB_READ_HOSTS", "127.0.0.1:" + std::to_string(replica.port())}}});
  add_konsumen(service.db, "id, full_name, date_birth", "3, 'Budi', '1990-05-17'");
  for (const std::string target : {"/konsumen/", "/konsumen/?limit=1"}) {
    auto reply = service.request("GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200) << target;
    EXPECT_NE(reply->body.find("Budi"), std::string::npos) << reply->body;
  }
  EXPECT_GE(replica.accepted(), 1);
}
