// The nightly job as a mailer sends it, against a real PostgreSQL and the local relay: many mails per session,
// mails refused for now tried again, the rate kept, a relay that takes few connections, a database that goes
// away mid-run, and a run asked to be joined twice.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "konsumen/records.hpp"
#include "nightly/greetings.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/schema.hpp"
#include "platform/smtp/relay_process.hpp"
#include "support/database.hpp"

using namespace selatan;
using smtp::testing::RelayProcess;

namespace {

const std::string sent_line = "Email sent successfully.\n";

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    db.sql(orm::create_table_statement(orm::model_info<konsumen::Konsumens>()));
    auto opened = orm::Database::open("default", db.conninfo());
    ASSERT_TRUE(opened.ok());
    database = std::move(*opened);
    mail.from = "noreply@selatan.test";
  }
  void start_relay(std::vector<std::string> flags) {
    relay = std::make_unique<RelayProcess>(std::move(flags));
    mail.relay =
        smtp::Relay{relay->host(), relay->port(), "0123456789abcd", "fedcba98765432", std::chrono::seconds(5)};
  }
  // Consumers k1 … kN.
  void add(int consumers) {
    db.sql("INSERT INTO konsumens (full_name, email, date_birth, created_date, updated_date) SELECT 'K' || i, 'k' || i"
           " || '@example.test', '1990-05-17', now(), now() FROM generate_series(1, " + std::to_string(consumers) + ") i");
  }
  std::unique_ptr<nightly::Greetings> greetings(const orm::Database& on, const std::string& instance,
                                                nightly::TakingPart part, nightly::RunReports reports = {}) {
    return std::make_unique<nightly::Greetings>(on, mail, nightly::Participant::this_process(instance), part,
                                                date::locate_zone("Asia/Jakarta"), std::move(reports));
  }
  // One activation on one instance: its stdout and stderr.
  std::pair<std::string, std::string> run(nightly::TakingPart part, nightly::RunReports reports = {}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    (void)greetings(*database, "host-a:1", part, std::move(reports))->activation(nine_pm);
    std::string err = ::testing::internal::GetCapturedStderr();
    return {::testing::internal::GetCapturedStdout(), err};
  }
  // Every consumer 1 … n got exactly one mail.
  void expect_each_mailed_once(int n) {
    const auto mails = relay->mails_by_recipient();
    EXPECT_EQ(mails.size(), static_cast<std::size_t>(n));
    int more = 0;
    for (const auto& [to, count] : mails) more += count - 1;
    EXPECT_EQ(more, 0);
  }
  std::string counts() { return db.sql("SELECT concat_ws(' ', mails_sent, mails_failed, ended_at IS NOT NULL) FROM nightly_runs"); }
  static constexpr std::chrono::sys_seconds nine_pm{std::chrono::seconds(1714917600)};
  tests::FreshDatabase db;
  std::unique_ptr<orm::Database> database;
  std::unique_ptr<RelayProcess> relay;
  nightly::MailSettings mail;
};

std::string times(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// With the defaults a relay that offers PIPELINING sees each mail in the single dialogue, byte for byte.
TEST_F(Sessions, TheDefaultsKeepOneDialoguePerMail) {
  start_relay({"--ext", "PIPELINING"});
  add(3);
  const auto [out, err] = run({});
  EXPECT_EQ(out, times(sent_line, 3));
  EXPECT_EQ(err, "");
  ASSERT_EQ(relay->sessions(), 3);
  for (int s = 1; s <= 3; ++s) {
    const std::string to = "k" + std::to_string(s) + "@example.test";
    EXPECT_EQ(relay->commands(s),
              (std::vector<std::string>{"EHLO localhost", "AUTH PLAIN ADAxMjM0NTY3ODlhYmNkAGZlZGNiYTk4NzY1NDMy",
                                        "MAIL FROM:<noreply@selatan.test>", "RCPT TO:<" + to + ">", "DATA", "QUIT"}));
    for (const std::string& e : relay->events(s)) EXPECT_NE(e.rfind("pipelined", 0), 0u) << e;
    EXPECT_EQ(relay->wire(s), "From: noreply@selatan.test\r\nTo: " + to + "\r\nSubject: Good Night, K" +
                                  std::to_string(s) + "\r\n\r\nHi, Good Night K" + std::to_string(s) + "\r\n.\r\n");
  }
}

// 250 consumers, three dialogues, 50 mails a session, pipelined or not: every consumer once, in few sessions; a
// first session dropped at its first RSET changes nothing of that.
TEST_F(Sessions, ManyMailsPerSessionMailEveryConsumerOnce) {
  for (const bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined);
    db.sql("DELETE FROM konsumens; DROP TABLE IF EXISTS nightly_runs, nightly_run_pages, nightly_run_retries");
    std::vector<std::string> flags = {"--drop", "rset", "--only-session", "1"};
    if (pipelined) flags.insert(flags.end(), {"--ext", "PIPELINING"});
    start_relay(flags);
    add(250);
    const auto [out, err] = run({.concurrency = 3, .lease = std::chrono::seconds(5), .mails_per_connection = 50});
    EXPECT_EQ(out, times(sent_line, 250));
    expect_each_mailed_once(250);
    EXPECT_LE(relay->sessions(), 250 / 50 + 3 + 1);
    EXPECT_EQ(counts(), "250 0 t");
  }
}

// Mails refused with a 4xx are tried again until taken, within their tries; a 5xx is final; each mail's stdout line
// is its final outcome alone, every try to be repeated a line on stderr.
TEST_F(Sessions, RefusalsForNowAreTriedAgainAndFinalOnesAreNot) {
  struct Case {
    std::vector<std::string> flags;
    int retries;
    int sent, failed, retry_lines, rcpts_of_k1;
    std::string failure;
  };
  // k1 and k10 … k19 are refused (11 of 20).
  const Case cases[] = {
      {{"--refuse", "rcpt=450:4.2.0 Busy", "--refuse-times", "2"}, 2, 20, 0, 22, 3, ""},
      {{"--refuse", "end=451:4.3.0 Later", "--refuse-times", "1"}, 1, 20, 0, 11, 2, ""},
      {{"--refuse", "rcpt=450:4.2.0 Busy", "--refuse-times", "5"}, 2, 9, 11, 22, 3, "450 4.2.0 Busy\n"},
      {{"--refuse", "rcpt=550:5.1.1 Gone"}, 3, 9, 11, 0, 1, "550 5.1.1 Gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[1]);
    db.sql("DELETE FROM konsumens; DROP TABLE IF EXISTS nightly_runs, nightly_run_pages, nightly_run_retries");
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--refuse-match", "k1", "--ext", "PIPELINING"});
    start_relay(flags);
    add(20);
    std::atomic<std::int64_t> most_waiting{0}, last_waiting{-1};
    const auto [out, err] = run({.concurrency = 2, .lease = std::chrono::seconds(5), .mails_per_connection = 5,
                                 .retries = c.retries, .retry_delay = std::chrono::milliseconds(200)},
                                {.retries_waiting = [&](std::int64_t waiting) {
                                  most_waiting = std::max<std::int64_t>(most_waiting, waiting);
                                  last_waiting = waiting;
                                }});
    EXPECT_EQ(most_waiting > 0, c.retry_lines > 0);  // the metrics saw the mails waiting
    EXPECT_EQ(last_waiting, 0);
    EXPECT_EQ(count_of(out, sent_line), c.sent) << out;
    EXPECT_EQ(c.failed ? count_of(out, c.failure) : 0, c.failed) << out;
    EXPECT_EQ(count_of(out, "\n"), 20) << out;  // one line per consumer
    EXPECT_EQ(count_of(err, "tried again in"), c.retry_lines) << err;
    int rcpts = 0;
    for (const std::string& line : relay->log()) rcpts += line.find(" command RCPT TO:<k1@example.test>") != std::string::npos;
    EXPECT_EQ(rcpts, c.rcpts_of_k1);
    EXPECT_EQ(counts(), std::to_string(c.sent) + " " + std::to_string(c.failed) + " t");
    EXPECT_EQ(db.sql("SELECT count(*) FROM nightly_run_retries"), "0");
    const auto mails = relay->mails_by_recipient();
    EXPECT_EQ(mails.size(), static_cast<std::size_t>(c.sent));
    for (const auto& [to, count] : mails) EXPECT_EQ(count, 1) << to;
  }
}

// At 10 mails a second, no second of the relay's clock holds more than 10 accepted mails (the relay reads its clock
// a few milliseconds after each mail began, so each window is taken 50 ms short: half the mails' spacing).
TEST_F(Sessions, TheRateHoldsInEveryOneSecondWindow) {
  start_relay({"--ext", "PIPELINING"});
  add(40);
  const auto [out, err] =
      run({.concurrency = 4, .lease = std::chrono::seconds(5), .mails_per_connection = 25, .rate = 10});
  EXPECT_EQ(out, times(sent_line, 40));
  const std::vector<double> at = relay->accepted_times();
  ASSERT_EQ(at.size(), 40u);
  std::size_t most = 0;
  for (std::size_t i = 0; i < at.size(); ++i)
    most = std::max<std::size_t>(most, std::count_if(at.begin(), at.end(), [&](double t) { return t >= at[i] && t < at[i] + 0.95; }));
  EXPECT_LE(most, 10u);
  EXPECT_GE(at.back() - at.front(), 39.0 / 10 - 0.5);  // the run was spread, not sent in a burst and held
}

// Forty dialogues against a relay that takes ten connections: those turned away at the greeting (421) are tried
// again, and the night ends with every consumer mailed once and nothing failed.
TEST_F(Sessions, ARelayThatTakesFewConnectionsEndsMailedWithRetries) {
  start_relay({"--max-connections", "10", "--ext", "PIPELINING", "--delay", "2"});
  add(2000);
  const auto [out, err] = run({.concurrency = 40, .lease = std::chrono::seconds(5), .mails_per_connection = 20,
                               .retries = 12, .retry_delay = std::chrono::milliseconds(50)});
  EXPECT_EQ(count_of(out, sent_line), 2000) << err;
  expect_each_mailed_once(2000);
  EXPECT_EQ(counts(), "2000 0 t");
  EXPECT_GT(count_of(err, "421 4.7.0 Too many connections"), 0);  // the limit was met
}

// A run this instance watches (resumed at start) whose activation then fires as well (its clock runs behind): the
// run is joined once, so this instance never has more mails in flight than its dialogues.
TEST_F(Sessions, ARunAskedTwiceIsJoinedOnce) {
  start_relay({"--delay", "2", "--ext", "PIPELINING"});
  add(2400);
  auto other = orm::Database::open("default", db.conninfo());
  ASSERT_TRUE(other.ok());
  const nightly::TakingPart part{.concurrency = 3, .lease = std::chrono::seconds(5), .mails_per_connection = 50};
  std::atomic<int> in_flight{0}, most{0};
  auto b = greetings(**other, "host-b:2", part, {.in_flight = [&](int change) {
                                                   const int now = in_flight += change;
                                                   int seen = most;
                                                   while (now > seen && !most.compare_exchange_weak(seen, now)) {
                                                   }
                                                 }});
  auto a = greetings(*database, "host-a:1", part);
  ::testing::internal::CaptureStdout();
  std::thread holder([&] { (void)a->activation(nine_pm); });
  while (relay->sessions() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread resumed([&] { (void)b->resume(nine_pm); });
  std::thread fired([&] { (void)b->activation(nine_pm); });
  holder.join();
  resumed.join();
  fired.join();
  (void)::testing::internal::GetCapturedStdout();
  expect_each_mailed_once(2400);
  EXPECT_GT(most.load(), 0);
  EXPECT_LE(most.load(), 3);
}

// The database refuses every connection for two seconds in the middle of a run of two instances (its backends
// ended, new ones refused): the mails whose record failed are recorded once it is back, before their pages are
// let go, so no live instance sends a mail twice.
TEST_F(Sessions, ADatabaseOutageMidRunSendsNoMailTwice) {
  start_relay({"--delay", "2"});
  add(600);
  auto other = orm::Database::open("default", db.conninfo());
  ASSERT_TRUE(other.ok());
  const nightly::TakingPart part{.concurrency = 3, .lease = std::chrono::seconds(8)};
  auto a = greetings(*database, "host-a:1", part);
  auto b = greetings(**other, "host-b:2", part);
  ::testing::internal::CaptureStdout();
  std::thread first([&] { (void)a->activation(nine_pm); });
  while (relay->sessions() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread second([&] { (void)b->activation(nine_pm); });
  while (relay->sessions() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string name = db.name();
  db.sql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false", true);
  db.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + name + "'", true);
  const int at_outage = relay->sessions();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  db.sql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true", true);
  first.join();
  second.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_LT(at_outage, 600);  // the outage came mid-run
  expect_each_mailed_once(600);
  EXPECT_EQ(counts(), "600 0 t");
  EXPECT_NE(out.find("is not currently accepting connections"), std::string::npos) << out;  // the outage was met
}
