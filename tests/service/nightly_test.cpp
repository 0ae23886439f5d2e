// The service's nightly schedule as a process: runs at the schedule's next minute, once across two instances,
// stops at once on a signal; a run resumed by a restart, taken over by another instance, shared between two,
// handed over by a holder that stops, and kept by its holder against a live instance of the same name.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "konsumen/records.hpp"
#include "nightly/greetings.hpp"
#include "nightly/run_claims.hpp"
#include "platform/orm/database.hpp"
#include "platform/smtp/relay_process.hpp"
#include "platform/web/http_client.hpp"
#include "support/database.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

using namespace selatan::tests;
using selatan::smtp::testing::RelayProcess;
using namespace std::chrono_literals;

namespace {

// A database with its tables and two consumers, and the settings that point the service at the relay.
std::map<std::string, std::string> prepare(FreshDatabase& db, const RelayProcess& relay) {
  auto env = db.service_env();
  env["SMTP_HOST"] = relay.host();
  env["SMTP_PORT"] = relay.port();
  env["NOTIFY_SCHEDULE"] = "* * * * *";
  run({service_binary(), "orm", "syncdb"}, env);
  for (auto name : {"Budi", "Siti"})
    db.sql(std::string("INSERT INTO konsumens (full_name, email, date_birth, created_date, updated_date) VALUES ('") +
           name + "', '" + name + "@example.test', '1990-05-17', now(), now())");
  return env;
}

}  // namespace

TEST(NightlyService, MailsEveryConsumerAtTheNextWholeMinuteAndStopsOnTerminate) {
  FreshDatabase db;
  RelayProcess relay;
  auto env = prepare(db, relay);
  Child service({service_binary()}, env);
  ASSERT_TRUE(service.wait_for_out("Email sent successfully.\nEmail sent successfully.\n", 75s)) << service.out();
  service.signal(SIGTERM);
  auto result = service.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(relay.sessions(), 2);
  EXPECT_EQ(result.err, "");
}

// Two instances on one database and one relay: one mails every consumer, the other says the run is taken.
TEST(NightlyService, TwoInstancesMailEveryConsumerOnce) {
  FreshDatabase db;
  RelayProcess relay;
  auto env = prepare(db, relay);
  env["INSTANCE_NAME"] = "first";
  Child first({service_binary()}, env);
  env["INSTANCE_NAME"] = "second";
  Child second({service_binary()}, env);
  const std::string taken_by = "runs on instance ";
  auto until = std::chrono::steady_clock::now() + 75s;
  while ((first.out().find(taken_by) == std::string::npos && second.out().find(taken_by) == std::string::npos) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  const bool second_stood_aside = second.out().find(taken_by) != std::string::npos;
  Child& ran = second_stood_aside ? first : second;
  Child& other = second_stood_aside ? second : first;
  ASSERT_TRUE(ran.wait_for_out("Email sent successfully.\nEmail sent successfully.\n", 10s)) << ran.out();
  EXPECT_NE(other.out().find(taken_by + (second_stood_aside ? "first" : "second") + ", not here.\n"),
            std::string::npos)
      << other.out();
  EXPECT_EQ(other.out().find("Email sent"), std::string::npos) << other.out();
  for (Child* c : {&first, &second}) {
    c->signal(SIGTERM);
    EXPECT_EQ(c->finish().status, 0);
  }
  EXPECT_EQ(relay.sessions(), 2);
}

TEST(NightlyService, AStopSignalDuringARunEndsTheProcessAtOnce) {
  FreshDatabase db;
  RelayProcess relay({"--stall", "end"});
  auto env = prepare(db, relay);
  env["SMTP_TIMEOUT"] = "60";
  Child service({service_binary()}, env);
  // Wait until the first mail's data has gone out and the relay holds back its answer.
  auto until = std::chrono::steady_clock::now() + 75s;
  while (relay.sessions() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(relay.sessions(), 1);
  std::this_thread::sleep_for(300ms);
  auto stop = std::chrono::steady_clock::now();
  service.signal(SIGINT);
  auto result = service.finish(10s);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);  // a hang guard, far below the relay timeout
  EXPECT_EQ(result.out.find("Email sent successfully."), std::string::npos);
}

// A run outlives its instance: a ledger of a few thousand consumers, an activation at the next whole minute (once
// a day, so that no second run starts), a relay that answers each step a millisecond late (so that the run lasts
// some seconds), and the holder killed in the middle of it.
namespace {

constexpr int ledger_consumers = 2000;

// A schedule that comes due once, at the next whole minute in UTC (the one after, when this one is too close).
std::string next_minute_schedule() {
  const auto now = std::chrono::system_clock::now();
  auto at = std::chrono::ceil<std::chrono::minutes>(now + 5s);
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return std::to_string(utc.tm_min) + " " + std::to_string(utc.tm_hour) + " * * *";
}

std::map<std::string, std::string> ledger(FreshDatabase& db, const RelayProcess& relay,
                                          int consumers = ledger_consumers) {
  auto env = db.service_env();
  env["SMTP_HOST"] = relay.host();
  env["SMTP_PORT"] = relay.port();
  env["NOTIFY_ZONE"] = "UTC";
  env["NOTIFY_LEASE"] = "3";
  run({service_binary(), "orm", "syncdb"}, env);
  db.sql("INSERT INTO konsumens (full_name, email, date_birth, created_date, updated_date) SELECT 'K' || i, 'k' || i"
         " || '@example.test', '1990-05-17', now(), now() FROM generate_series(1, " +
         std::to_string(consumers) + ") i");
  env["NOTIFY_SCHEDULE"] = next_minute_schedule();
  return env;
}

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; !condition();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

bool run_ended(const FreshDatabase& db) {
  return db.sql("SELECT to_regclass('nightly_runs') IS NOT NULL") == "t" &&
         db.sql("SELECT bool_and(ended_at IS NOT NULL) FROM nightly_runs") == "t";
}


// Every consumer got its greeting; no more than `bound` of them got a second one, and none a third.
void expect_each_mailed_once_but(const RelayProcess& relay, int bound, int consumers = ledger_consumers) {
  const auto mails = relay.mails_by_recipient();
  int twice = 0;
  for (int i = 1; i <= consumers; ++i) {
    const auto found = mails.find("k" + std::to_string(i) + "@example.test");
    ASSERT_NE(found, mails.end()) << "consumer " << i << " got no mail";
    EXPECT_LE(found->second, 2) << "consumer " << i;
    twice += found->second == 2;
  }
  EXPECT_EQ(mails.size(), static_cast<std::size_t>(consumers));
  EXPECT_LE(twice, bound);
}

// The run's row: every consumer walked and counted once, whatever was mailed twice, and who took it over.
void expect_run_row(const FreshDatabase& db, const std::string& handed_over_from) {
  EXPECT_EQ(db.sql("SELECT concat_ws(' ', consumers_total, consumers_done, mails_sent, mails_failed, consumers_read, "
                   "handovers > 0, handed_over_from) FROM nightly_runs"),
            "2000 2000 2000 0 t t " + handed_over_from);
  EXPECT_EQ(db.sql("SELECT count(*) FROM nightly_run_pages"), "0");
}

}  // namespace

TEST(NightlyService, AKilledInstanceRestartedUnderItsNameResumesItsRun) {
  FreshDatabase db;
  RelayProcess relay({"--delay", "1"});
  auto env = ledger(db, relay);
  env["INSTANCE_NAME"] = "ledger-0";
  int mailed_before = 0;
  {
    Child first({service_binary()}, env);
    ASSERT_TRUE(wait_until([&] { return relay.sessions() >= 500; }, 90s)) << first.out();
    first.signal(SIGKILL);
    (void)first.finish();
    mailed_before = relay.sessions();
  }
  ASSERT_LT(mailed_before, ledger_consumers);
  Child restarted({service_binary()}, env);
  ASSERT_TRUE(wait_until([&] { return run_ended(db); }, 60s)) << restarted.out();
  const std::string out = restarted.out();
  EXPECT_NE(out.find("Nightly greeting of "), std::string::npos) << out;
  EXPECT_NE(out.find(" UTC taken over from instance ledger-0, resuming after consumer "), std::string::npos) << out;
  // It resumes where the record stood: the consumers after it are mailed here, those before are not.
  const auto at = out.find("resuming after consumer ");  // the ids are 1 to 2000, in mail order
  ASSERT_NE(at, std::string::npos);
  const int resumes_after = std::stoi(out.substr(at + 24));
  EXPECT_GE(resumes_after, mailed_before - 1);
  EXPECT_LE(resumes_after, mailed_before);
  expect_each_mailed_once_but(relay, 1);
  expect_run_row(db, "ledger-0");
  restarted.signal(SIGTERM);
  EXPECT_EQ(restarted.finish().status, 0);
}

// Two instances: the holder is killed, the one that watches takes its run over once the lease (3 s) has run out.
TEST(NightlyService, TheWatchingInstanceTakesOverARunWhoseHolderWasKilled) {
  FreshDatabase db;
  RelayProcess relay({"--delay", "1"});
  auto env = ledger(db, relay);
  env["INSTANCE_NAME"] = "ledger-a";
  auto a = std::make_unique<Child>(std::vector<std::string>{service_binary()}, env);
  env["INSTANCE_NAME"] = "ledger-b";
  auto b = std::make_unique<Child>(std::vector<std::string>{service_binary()}, env);
  const std::string not_here = ", not here.\n";
  ASSERT_TRUE(wait_until([&] { return a->out().find(not_here) != std::string::npos ||
                                      b->out().find(not_here) != std::string::npos; }, 90s));
  const bool a_holds = b->out().find(not_here) != std::string::npos;
  std::unique_ptr<Child>& holder = a_holds ? a : b;
  std::unique_ptr<Child>& watcher = a_holds ? b : a;
  const std::string holder_name = a_holds ? "ledger-a" : "ledger-b";
  EXPECT_NE(watcher->out().find(" UTC runs on instance " + holder_name + not_here), std::string::npos) << watcher->out();
  ASSERT_TRUE(wait_until([&] { return relay.sessions() >= 500; }, 30s)) << holder->out();
  holder->signal(SIGKILL);
  (void)holder->finish();
  const auto killed = std::chrono::steady_clock::now();
  const std::string taken = " UTC taken over from instance " + holder_name + ", resuming after consumer ";
  ASSERT_TRUE(watcher->wait_for_out(taken, 15s)) << watcher->out();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s + 3s);  // the lease, and a quarter of it to notice
  ASSERT_TRUE(wait_until([&] { return run_ended(db); }, 60s)) << watcher->out();
  expect_each_mailed_once_but(relay, 1);
  expect_run_row(db, holder_name);
  watcher->signal(SIGTERM);
  EXPECT_EQ(watcher->finish().status, 0);
}

// Eight dialogues on each of two instances: the pages go to both, and each consumer is mailed once.
TEST(NightlyService, TwoInstancesShareTheRunsPagesEightDialoguesEach) {
  FreshDatabase db;
  RelayProcess relay({"--delay", "1"});
  auto env = ledger(db, relay);
  env["NOTIFY_CONCURRENCY"] = "8";
  env["INSTANCE_NAME"] = "ledger-a";
  env["HTTP_ADDR"] = "127.0.0.1:0";  // for its metrics
  Child a({service_binary()}, env);
  env["INSTANCE_NAME"] = "ledger-b";
  env["HTTP_ADDR"] = "off";
  Child b({service_binary()}, env);
  ASSERT_TRUE(wait_until([&] { return run_ended(db); }, 150s)) << a.out() << b.out();
  const std::string sent = "Email sent successfully.\n";
  auto count = [&](const std::string& out) {
    int n = 0;
    for (auto at = out.find(sent); at != std::string::npos; at = out.find(sent, at + 1)) ++n;
    return n;
  };
  const std::string a_out = a.out(), b_out = b.out();
  EXPECT_GT(count(a_out), 0) << a_out;
  EXPECT_GT(count(b_out), 0) << b_out;
  EXPECT_EQ(count(a_out) + count(b_out), ledger_consumers);
  const std::string joined = "; this instance mails pages of it too.\n";
  EXPECT_NE((a_out + b_out).find(joined), std::string::npos) << a_out << b_out;
  expect_each_mailed_once_but(relay, 0);
  EXPECT_EQ(db.sql("SELECT concat_ws(' ', consumers_total, consumers_done, mails_sent, handovers) FROM nightly_runs"),
            "2000 2000 2000 0");
  // The metrics of an instance that took part: the whole run's progress, its own mails, none in flight.
  const std::string serving = "Running on http://127.0.0.1:";
  const auto at = a_out.find(serving);
  ASSERT_NE(at, std::string::npos) << a_out;
  const auto port = static_cast<uint16_t>(std::stoi(a_out.substr(at + serving.size())));
  std::string metrics;
  ASSERT_TRUE(wait_until([&] {  // the instance counts its mails once it has seen the run end
    auto reply = selatan::web::test::request(port, "GET", "/metrics");
    metrics = reply ? reply->body : "";
    return metrics.find("\nselatan_nightly_mails_sent_total " + std::to_string(count(a_out)) + "\n") !=
           std::string::npos;
  }, 10s)) << metrics;
  for (const char* line : {"\nselatan_nightly_run_consumers 2000\n", "\nselatan_nightly_run_consumers_done 2000\n",
                           "\nselatan_nightly_mails_in_flight 0\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  for (Child* c : {&a, &b}) {
    c->signal(SIGTERM);
    EXPECT_EQ(c->finish().status, 0);
  }
}

// A run left by a holder that is gone, as an instance finds it when it starts: claimed under the name "gone" (its
// pages cut from the ledger), its heartbeat an hour old. An instance that starts watches it and takes it over at
// once, so that the tests below need not wait for an activation.
namespace {

constexpr int handed_ledger = 800;  // mailed in some seconds through the slow relay

void leave_a_run_of_a_gone_holder(const FreshDatabase& db) {
  auto opened = selatan::orm::Database::open("default", db.conninfo());
  ASSERT_TRUE(opened.ok()) << opened.error();
  const selatan::nightly::RunKey run{std::string(selatan::nightly::greeting_job),
                                     std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now())};
  const auto claimed = selatan::nightly::claim_run(**opened, run, selatan::nightly::Participant::this_process("gone"),
                                                   selatan::orm::model_info<selatan::konsumen::Konsumens>());
  ASSERT_TRUE(claimed.ok() && claimed->ours) << (claimed.ok() ? claimed->holder : claimed.error());
  db.sql("UPDATE nightly_runs SET heartbeat_at = now() - interval '1 hour'");
}

}  // namespace

// The holder is stopped by SIGTERM in the middle of the run: it ends its mail in flight, lets go of the run, and
// the instance that watches goes on at its next look (a quarter of the 12 s lease), far before the lease would
// let it; nobody is mailed twice.
TEST(NightlyService, AHolderStoppedBySignalHandsItsRunOverAtOnce) {
  FreshDatabase db;
  RelayProcess relay({"--delay", "1"});
  auto env = ledger(db, relay, handed_ledger);
  leave_a_run_of_a_gone_holder(db);
  env["NOTIFY_SCHEDULE"] = "0 0 30 2 *";  // never: the run left behind is the only one
  env["NOTIFY_LEASE"] = "12";
  env["SHUTDOWN_GRACE"] = "5";
  env["INSTANCE_NAME"] = "ledger-a";
  Child a({service_binary()}, env);
  ASSERT_TRUE(a.wait_for_out(" UTC taken over from instance gone, resuming after consumer 0.\n", 15s)) << a.out();
  env["INSTANCE_NAME"] = "ledger-b";
  Child b({service_binary()}, env);
  ASSERT_TRUE(b.wait_for_out(" UTC runs on instance ledger-a, not here.\n", 15s)) << b.out();
  ASSERT_TRUE(wait_until([&] { return relay.sessions() >= 300; }, 30s)) << a.out();
  const auto stopped = std::chrono::steady_clock::now();
  a.signal(SIGTERM);
  const std::string taken = " UTC taken over from instance ledger-a, resuming after consumer ";
  ASSERT_TRUE(b.wait_for_out(taken, 10s)) << b.out();
  const auto went_on = std::chrono::steady_clock::now() - stopped;
  std::cout << "the run went on after the holder's stop signal in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(went_on).count() << " ms\n";
  EXPECT_LT(went_on, 3s + 1s);  // a quarter of the lease, and the mail in flight and the stop itself
  const Outcome a_end = a.finish(10s);
  EXPECT_EQ(a_end.status, 0);
  EXPECT_NE(a_end.out.find(" UTC handed over at the stop of this instance; another instance goes on with it.\n"),
            std::string::npos) << a_end.out;
  // It resumes where the holder's last record stood: after the last consumer the holder mailed.
  const std::string b_out = b.out();
  const int resumes_after = std::stoi(b_out.substr(b_out.find(taken) + taken.size()));
  EXPECT_EQ(resumes_after, occurrences(a_end.out, "Email sent successfully.\n"));
  ASSERT_TRUE(wait_until([&] { return run_ended(db); }, 60s)) << b.out();
  expect_each_mailed_once_but(relay, 0, handed_ledger);
  EXPECT_EQ(db.sql("SELECT concat_ws(' ', consumers_total, consumers_done, mails_sent, mails_failed, handovers, "
                   "handed_over_from) FROM nightly_runs"),
            "800 800 800 0 2 ledger-a");
  b.signal(SIGTERM);
  EXPECT_EQ(b.finish().status, 0);
}

// Two live instances started with one INSTANCE_NAME: the second sees the holder's heartbeat move, says that the
// name is in use by a live instance, and watches as any other instance does; each consumer is mailed once.
TEST(NightlyService, TwoLiveInstancesWithOneNameMailEveryConsumerOnce) {
  FreshDatabase db;
  RelayProcess relay({"--delay", "1"});
  auto env = ledger(db, relay, handed_ledger);
  leave_a_run_of_a_gone_holder(db);
  env["NOTIFY_SCHEDULE"] = "0 0 30 2 *";  // never: the run left behind is the only one
  env["INSTANCE_NAME"] = "ledger-0";
  Child a({service_binary()}, env);
  ASSERT_TRUE(a.wait_for_out(" UTC taken over from instance gone, resuming after consumer 0.\n", 15s)) << a.out();
  Child b({service_binary()}, env);
  const std::string in_use =
      "selatan: the instance name ledger-0 is in use by a live instance; this instance watches its runs as any "
      "other does\n";
  ASSERT_TRUE(b.wait_for_err(in_use, 15s)) << b.out() << b.err();
  ASSERT_TRUE(wait_until([&] { return run_ended(db); }, 90s)) << a.out() << b.out();
  EXPECT_EQ(occurrences(b.out(), "Email sent successfully.\n"), 0) << b.out();
  EXPECT_EQ(occurrences(b.err(), in_use), 1);
  EXPECT_NE(b.out().find(" UTC runs on instance ledger-0, not here.\n"), std::string::npos) << b.out();
  expect_each_mailed_once_but(relay, 0, handed_ledger);
  EXPECT_EQ(db.sql("SELECT concat_ws(' ', consumers_total, consumers_done, mails_sent, handovers) FROM nightly_runs"),
            "800 800 800 1");
  for (Child* c : {&a, &b}) {
    c->signal(SIGTERM);
    EXPECT_EQ(c->finish().status, 0);
  }
}
