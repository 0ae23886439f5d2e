// The service over a primary and a standby of the test's own: when the primary stops at once and the standby is
// promoted, reads come back, writes go on and no write's reply lies; with DB_READ_HOSTS the listings read on the
// replica (its statement log shows them), and so do the nightly run's pages, everything else on the primary, and on
// the primary again when the replica is stopped or silent.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "konsumen/records.hpp"
#include "nightly/greetings.hpp"
#include "nightly/run_claims.hpp"
#include "platform/orm/database.hpp"
#include "platform/smtp/relay_process.hpp"
#include "platform/web/http_client.hpp"
#include "support/own_cluster.hpp"
#include "support/service.hpp"
#include "support/silent_peer.hpp"

using namespace selatan::tests;
using selatan::smtp::testing::RelayProcess;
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

namespace {

// The run of an activation `minutes_ago` whole minutes back, claimed on the primary by an instance that is gone at
// once (its heartbeat an hour old), so that a service that starts takes it over and mails its pages.
void leave_a_run(const std::string& conninfo, int minutes_ago) {
  auto opened = selatan::orm::Database::open("default", conninfo);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const selatan::nightly::RunKey run{
      std::string(selatan::nightly::greeting_job),
      std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) - std::chrono::minutes(minutes_ago)};
  const auto claimed = selatan::nightly::claim_run(**opened, run, selatan::nightly::Participant::this_process("gone"),
                                                   selatan::orm::model_info<selatan::konsumen::Konsumens>());
  ASSERT_TRUE(claimed.ok() && claimed->ours) << (claimed.ok() ? claimed->holder : claimed.error());
  const auto aged = selatan::orm::with_connection(**opened, [](selatan::orm::Connection& c) {
    return c.run("UPDATE nightly_runs SET heartbeat_at = now() - interval '1 hour'");
  });
  ASSERT_TRUE(aged.ok()) << aged.error();
}

std::string primary_conninfo(const OwnCluster& cluster) {
  return "host=127.0.0.1 port=" + std::to_string(cluster.primary_port()) + " user=postgres dbname=selatan password=" +
         OwnCluster::password;
}

std::string mailed_consumers(int from, int to) {
  return "INSERT INTO konsumens (id, full_name, email, date_birth, created_date, updated_date) SELECT i, 'K' || i,"
              " 'k' || i || '@example.test', '1990-05-17', now(), now() FROM generate_series(" +
         std::to_string(from) + ", " + std::to_string(to) + ") i";
}

void add_mailed_consumers(const OwnCluster& cluster, int from, int to) {
  cluster.sql(cluster.primary_port(), mailed_consumers(from, to), "selatan");
}

// A service that takes over the run left behind, mails it through its own relay and stops once the run has
// ended; every consumer 1..consumers got one mail, and the run's row counts each once.
// primary_sql: the first value of a statement's reply on the primary.
void mail_the_run_left(const std::function<std::string(const std::string&)>& primary_sql,
                       std::map<std::string, std::string> env, int consumers, int ended) {
  RelayProcess relay;
  env["SMTP_HOST"] = relay.host();
  env["SMTP_PORT"] = relay.port();
  Child service({service_binary()}, env);
  const std::string ended_runs = "SELECT count(*) FROM nightly_runs WHERE ended_at IS NOT NULL";
  const auto until = Clock::now() + 15s;
  while (primary_sql(ended_runs) != std::to_string(ended) && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(primary_sql(ended_runs), std::to_string(ended)) << service.out();
  service.signal(SIGTERM);
  EXPECT_EQ(service.finish().status, 0);
  const auto mails = relay.mails_by_recipient();
  EXPECT_EQ(mails.size(), static_cast<std::size_t>(consumers));
  for (int i = 1; i <= consumers; ++i) {
    const auto found = mails.find("k" + std::to_string(i) + "@example.test");
    ASSERT_NE(found, mails.end()) << "consumer " << i << " got no mail";
    EXPECT_EQ(found->second, 1) << "consumer " << i;
  }
  const std::string n = std::to_string(consumers);
  EXPECT_EQ(primary_sql("SELECT concat_ws(' ', consumers_total, consumers_done, mails_sent, mails_failed) FROM "
                        "nightly_runs WHERE ended_at IS NOT NULL ORDER BY ended_at DESC LIMIT 1"),
            n + " " + n + " " + n + " 0");
}

}  // namespace

// The nightly run reads its pages' consumers on the replica and claims, records and ends them on the primary; a
// replica behind the run's claim leaves the pages it lacks consumers of to the primary; with the replica stopped
// the pages are read on the primary. Every consumer is mailed once each time.
TEST(Failover, TheNightlyRunReadsItsPagesOnTheReplica) {
  OwnCluster cluster;
  cluster.sql(cluster.primary_port(), "CREATE DATABASE selatan");
  auto env = on_cluster("127.0.0.1", std::to_string(cluster.primary_port()));
  env["DB_READ_HOSTS"] = "127.0.0.1:" + std::to_string(cluster.standby_port());
  env["HTTP_ADDR"] = "off";
  env["SMTP_HOST"] = "127.0.0.1";
  env["SMTP_USER"] = "0123456789abcd";
  env["SMTP_PASSWORD"] = "fedcba98765432";
  env["MAIL_FROM"] = "noreply@selatan.test";
  env["NOTIFY_SCHEDULE"] = "0 0 30 2 *";  // never: the runs left behind are the only ones
  env["NOTIFY_ZONE"] = "UTC";
  env["NOTIFY_LEASE"] = "3";
  env["NOTIFY_MAILS_PER_CONNECTION"] = "50";
  const Outcome synced = run({service_binary(), "orm", "syncdb"}, env);
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  add_mailed_consumers(cluster, 1, 250);
  const auto on_the_primary = [&](const std::string& statement) {
    return cluster.sql(cluster.primary_port(), statement, "selatan");
  };
  const std::string page_read = "FROM \"konsumens\" T0 WHERE T0.\"id\" > $1 AND T0.\"id\" <= $2 ORDER BY";
  const std::string page_claim = "UPDATE nightly_run_pages p SET instance = $3";
  const std::string progress = "UPDATE nightly_run_pages SET done_through = $4";

  leave_a_run(primary_conninfo(cluster), 3);
  std::string primary_before = cluster.primary_log(), replica_before = cluster.standby_log();
  mail_the_run_left(on_the_primary, env, 250, 1);
  std::string on_primary = cluster.primary_log().substr(primary_before.size());
  std::string on_replica = cluster.standby_log().substr(replica_before.size());
  EXPECT_EQ(occurrences(on_replica, page_read), 3) << on_replica;
  EXPECT_EQ(occurrences(on_primary, page_read), 0) << on_primary;
  EXPECT_EQ(occurrences(on_primary, page_claim), 4);  // the three pages, and the claim that finds none left
  EXPECT_GE(occurrences(on_primary, progress), 250);
  EXPECT_EQ(on_replica.find("nightly_run"), std::string::npos) << on_replica;

  // The replica stops applying what the primary commits: the consumers added since are not on it when the run
  // is claimed on the primary, and their page is read there.
  cluster.sql(cluster.primary_port(), "ALTER SYSTEM SET synchronous_standby_names = ''");
  cluster.sql(cluster.primary_port(), "SELECT pg_reload_conf()");
  cluster.sql(cluster.standby_port(), "ALTER SYSTEM SET recovery_min_apply_delay = '1h'");
  cluster.sql(cluster.standby_port(), "SELECT pg_reload_conf()");
  std::this_thread::sleep_for(200ms);
  add_mailed_consumers(cluster, 251, 300);
  ASSERT_EQ(cluster.sql(cluster.standby_port(), "SELECT count(*) FROM konsumens", "selatan"), "250");
  leave_a_run(primary_conninfo(cluster), 2);
  primary_before = cluster.primary_log(), replica_before = cluster.standby_log();
  mail_the_run_left(on_the_primary, env, 300, 2);
  on_primary = cluster.primary_log().substr(primary_before.size());
  on_replica = cluster.standby_log().substr(replica_before.size());
  EXPECT_EQ(occurrences(on_replica, page_read), 3) << on_replica;
  EXPECT_EQ(occurrences(on_primary, page_read), 1) << on_primary;

  // The replica gone, every page is read on the primary.
  cluster.stop_standby();
  leave_a_run(primary_conninfo(cluster), 1);
  primary_before = cluster.primary_log();
  mail_the_run_left(on_the_primary, env, 300, 3);
  EXPECT_EQ(occurrences(cluster.primary_log().substr(primary_before.size()), page_read), 3);
}

// A replica that accepts connections and never answers: the nightly run's pages are read on the primary after the
// connection's 2 s, and every consumer is mailed once.
TEST(Failover, TheNightlyRunReadsOnThePrimaryWhenTheReplicaIsSilent) {
  SilentPeer replica;
  FreshDatabase db;
  auto env = db.service_env();
  env["DB_READ_HOSTS"] = "127.0.0.1:" + std::to_string(replica.port());
  env["NOTIFY_ZONE"] = "UTC";
  env["NOTIFY_LEASE"] = "3";
  env["NOTIFY_MAILS_PER_CONNECTION"] = "50";
  const Outcome synced = run({service_binary(), "orm", "syncdb"}, env);
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  db.sql(mailed_consumers(1, 150));
  leave_a_run(db.conninfo(), 1);
  mail_the_run_left([&](const std::string& statement) { return db.sql(statement); }, env, 150, 1);
  EXPECT_GE(replica.accepted(), 1);
}
