// The nightly job against a real PostgreSQL and the local relay: who gets mail, the exact bytes, the lines, which
// of several instances runs an activation, and a run that cannot record its progress.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <algorithm>
#include <map>
#include <thread>

#include "konsumen/records.hpp"
#include "nightly/greetings.hpp"
#include "platform/orm/database.hpp"
#include "platform/cron/scheduler.hpp"
#include "platform/orm/schema.hpp"
#include "platform/smtp/relay_process.hpp"
#include "support/database.hpp"

using namespace selatan;
using smtp::testing::RelayProcess;

namespace {

class Nightly : public ::testing::Test {
 protected:
  explicit Nightly(std::vector<std::string> relay_flags = {}) : relay(std::move(relay_flags)) {}
  void SetUp() override {
    db.sql(orm::create_table_statement(orm::model_info<konsumen::Konsumens>()));
    auto opened = orm::Database::open("default", db.conninfo());
    ASSERT_TRUE(opened.ok());
    database = std::move(*opened);
    mail.relay = smtp::Relay{relay.host(), relay.port(), "0123456789abcd", "fedcba98765432", std::chrono::seconds(5)};
    mail.from = "noreply@selatan.test";
  }
  void add(const std::string& name, const std::string& email) {
    db.sql("INSERT INTO konsumens (full_name, email, date_birth, created_date, updated_date) VALUES ('" + name +
           "', '" + email + "', '1990-05-17', now(), now())");
  }
  // One activation on one instance: what it printed.
  std::string run_job() {
    ::testing::internal::CaptureStdout();
    (void)greetings(*database, "host-a:1").activation(nine_pm);
    return ::testing::internal::GetCapturedStdout();
  }
  nightly::Greetings greetings(const orm::Database& on, const std::string& instance, int concurrency = 1) {
    return nightly::Greetings(on, mail, nightly::Participant::this_process(instance),
                              nightly::TakingPart{.concurrency = concurrency, .lease = std::chrono::seconds(2)},
                              date::locate_zone("Asia/Jakarta"));
  }
  // 21:00 in Jakarta on 2024-05-05.
  static constexpr std::chrono::sys_seconds nine_pm{std::chrono::seconds(1714917600)};
  tests::FreshDatabase db;
  std::unique_ptr<orm::Database> database;
  RelayProcess relay;
  nightly::MailSettings mail;
};

std::string greeting(const std::string& to, const std::string& name) {
  return "From: noreply@selatan.test\r\nTo: " + to + "\r\nSubject: Good Night, " + name + "\r\n\r\nHi, Good Night " +
         name + "\r\n";
}

}  // namespace

TEST_F(Nightly, MailsEveryConsumerWithAnAddressInRowOrder) {
  add("Budi", "budi@example.test");
  add("", "anon@example.test");
  add("Nobody", "");
  add("   ", "blank@example.test");
  add("Siti Nurhaliza \xc3\xa9", "budi@example.test");
  EXPECT_EQ(run_job(),
            "Email sent successfully.\nEmail sent successfully.\nEmail sent successfully.\nEmail sent successfully.\n");
  EXPECT_EQ(relay.sessions(), 4);
  EXPECT_EQ(relay.wire(1), greeting("budi@example.test", "Budi") + ".\r\n");
  EXPECT_EQ(relay.wire(2), greeting("anon@example.test", "Konsumen") + ".\r\n");
  EXPECT_EQ(relay.wire(3), greeting("blank@example.test", "   ") + ".\r\n");
  EXPECT_EQ(relay.wire(4), greeting("budi@example.test", "Siti Nurhaliza \xc3\xa9") + ".\r\n");
}

TEST_F(Nightly, PrintsEachFailureAndGoesOnWithTheNextConsumer) {
  add("Broken", "evil@example.test\r\nRCPT TO:<other@example.test>");
  add("Budi", "budi@example.test");
  EXPECT_EQ(run_job(), "smtp: A line must not contain CR or LF\nEmail sent successfully.\n");
  EXPECT_EQ(relay.sessions(), 1);
}

// A name can never end the Subject line or the greeting line early: its control characters become blanks, so
// whatever it holds stays inside those two lines, and nothing it carries becomes a header or a body of its own.
TEST_F(Nightly, NameWithLineBreaksOrControlCharactersStaysInsideItsTwoLines) {
  const std::pair<std::string, std::string> names[] = {
      {"Eve\r\nReply-To: attacker@evil.example\r\nContent-Type: text/html\r\n\r\n<a href=x>",
       "Eve  Reply-To: attacker@evil.example  Content-Type: text/html    <a href=x>"},
      {"Eve\nBcc: other@evil.example", "Eve Bcc: other@evil.example"},
      {"Eve\rX-Header: 1", "Eve X-Header: 1"},
      {"\r\n.\r\nMAIL FROM:<x@evil.example>", "  .  MAIL FROM:<x@evil.example>"},
      {"Tab\there\x01\x1b[31m\x7f", "Tab here  [31m "},
  };
  for (const auto& [stored, sent] : names) add(stored, "eve@example.test");
  std::string lines;
  for (std::size_t i = 0; i < std::size(names); ++i) lines += "Email sent successfully.\n";
  EXPECT_EQ(run_job(), lines);
  ASSERT_EQ(relay.sessions(), static_cast<int>(std::size(names)));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(relay.wire(static_cast<int>(i) + 1), greeting("eve@example.test", names[i].second) + ".\r\n")
        << names[i].first;
  }
}

// An address that is not one mailbox is not sent: its line says why, no connection is made, the run goes on.
TEST_F(Nightly, AddressThatIsNotASingleMailboxFailsThatMailAndTheRunGoesOn) {
  add("Eve", "x> NOTIFY=SUCCESS ORCPT=rfc822;x@evil.example");
  add("Eve", "Eve <eve@example.test>");
  add("Eve", "eve@example.test,other@evil.example");
  add("Eve", "eve.example.test");
  add("Eve", "eve\x01@example.test");
  add("Budi", "budi@example.test");
  const std::string refused = "smtp: the recipient is not a single mailbox address\n";
  EXPECT_EQ(run_job(), refused + refused + refused + refused + refused + "Email sent successfully.\n");
  EXPECT_EQ(relay.sessions(), 1);
  EXPECT_EQ(relay.wire(1), greeting("budi@example.test", "Budi") + ".\r\n");
}

TEST_F(Nightly, PrintsAFailedReadAndSendsNothing) {
  db.sql("DROP TABLE konsumens");
  EXPECT_EQ(run_job(), "ERROR: relation \"konsumens\" does not exist (SQLSTATE 42P01)\n");
  EXPECT_EQ(relay.sessions(), 0);
}

TEST_F(Nightly, SendsNothingAndPrintsNothingWithoutConsumers) {
  EXPECT_EQ(run_job(), "");
  EXPECT_EQ(relay.sessions(), 0);
}

// The relay stops answering in the middle of the run: only that mail fails, after the timeout.
class NightlyWithAStalledMail : public Nightly {
 protected:
  NightlyWithAStalledMail() : Nightly({"--stall", "rcpt", "--only-session", "2"}) {}
};

TEST_F(NightlyWithAStalledMail, FailsOnlyThatMailAfterTheTimeoutAndGoesOn) {
  mail.relay.timeout = std::chrono::seconds(1);
  add("A", "a@example.test");
  add("B", "b@example.test");
  add("C", "c@example.test");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_job(), "Email sent successfully.\nsmtp: timed out waiting for the server reply\nEmail sent successfully.\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // a hang guard
  EXPECT_EQ(relay.sessions(), 3);
  EXPECT_EQ(relay.wire(2), greeting("c@example.test", "C") + ".\r\n");
}

namespace {

const date::time_zone* jakarta() { return date::locate_zone("Asia/Jakarta"); }

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(text.substr(from, end - from));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The history of the runs, one line per run in the order of their activations.
std::string history(const tests::FreshDatabase& db) {
  return db.sql("SELECT string_agg(concat_ws(' ', job, to_char(scheduled_at AT TIME ZONE 'UTC', "
                "'YYYY-MM-DD HH24:MI'), instance, started_at <= ended_at, mails_sent, mails_failed, consumers_read), "
                "E'\\n' ORDER BY scheduled_at) FROM nightly_runs");
}

}  // namespace

// The first activation makes the runs table; an instance that fires again for an activation another one holds
// (a restart within the run minute, a clock running behind) says who holds it and mails nobody; the next
// activation is a run of its own.
TEST_F(Nightly, AnActivationRunsOnOneInstanceOnlyAndKeepsItsHistory) {
  add("Budi", "budi@example.test");
  add("Siti", "siti@example.test");
  EXPECT_EQ(db.sql("SELECT to_regclass('nightly_runs') IS NULL"), "t");
  auto other = orm::Database::open("default", db.conninfo());
  ASSERT_TRUE(other.ok());
  ::testing::internal::CaptureStdout();
  auto first = greetings(*database, "host-a:1").activation(nine_pm);
  auto again = greetings(**other, "host-b:2").activation(nine_pm);
  auto next = greetings(**other, "host-b:2").activation(nine_pm + std::chrono::days(1));
  ASSERT_TRUE(first && again && next);
  EXPECT_EQ(std::get<nightly::RunTally>(*first).sent, 2);
  EXPECT_EQ(std::get<nightly::HeldElsewhere>(*again).holder, "host-a:1");
  EXPECT_EQ(std::get<nightly::RunTally>(*next).sent, 2);
  const std::string sent = "Email sent successfully.\nEmail sent successfully.\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            sent + "Nightly greeting of 2024-05-05 21:00 WIB runs on instance host-a:1, not here.\n" + sent);
  EXPECT_EQ(relay.sessions(), 4);
  EXPECT_EQ(history(db),
            "greeting 2024-05-05 14:00 host-a:1 t 2 0 t\n"
            "greeting 2024-05-06 14:00 host-b:2 t 2 0 t");
}

TEST_F(Nightly, AClaimThatCannotBeMadeMailsNobody) {
  add("Budi", "budi@example.test");
  db.sql("CREATE TABLE nightly_runs (job text)");  // not the runs table this service makes
  ::testing::internal::CaptureStdout();
  auto claimed = greetings(*database, "host-a:1").activation(nine_pm);
  const std::string text = "ERROR: column \"scheduled_at\" of relation \"nightly_runs\" does not exist (SQLSTATE 42703)";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), text + "\n");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), text);
  EXPECT_EQ(relay.sessions(), 0);
}

// Two and three instances, each with a scheduler whose clock differs from the others' (they fire up to a second
// apart, in turn), each with connections of its own, against one database and one relay: every consumer gets
// exactly one mail, and every other instance says who holds the run.
class NightlyInstances : public Nightly, public ::testing::WithParamInterface<int> {};

TEST_P(NightlyInstances, EveryConsumerGetsExactlyOneMailPerActivation) {
  const int instances = GetParam();
  for (const char* name : {"A", "B", "C", "D"}) add(name, std::string(name) + "@example.test");
  std::vector<std::unique_ptr<orm::Database>> databases;
  std::vector<std::unique_ptr<cron::Scheduler>> schedulers;
  ::testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < instances; ++i) {
    auto opened = orm::Database::open("default", db.conninfo());
    ASSERT_TRUE(opened.ok());
    databases.push_back(std::move(*opened));
    // Instance i reads 21:00 minus 0.3 s plus 0.4 s per instance before it: it fires 0.4 s after the one before.
    const auto reads = std::chrono::sys_time<std::chrono::milliseconds>(nine_pm) -
                       std::chrono::milliseconds(300 + 400 * i);
    auto clock = [reads, started] {
      return std::chrono::system_clock::time_point(reads) +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now() -
                                                                             started);
    };
    auto& scheduler = *schedulers.emplace_back(std::make_unique<cron::Scheduler>(jakarta(), clock));
    const std::string instance = "host-" + std::to_string(i);
    ASSERT_TRUE(scheduler
                    .add("0 21 * * *", cron::Scheduler::Job([this, &database = *databases.back(),
                                                             instance](std::chrono::sys_seconds activation) {
                           // What each instance did is read from the relay and the runs table below.
                           (void)greetings(database, instance).activation(activation);
                         }))
                    .ok());
    scheduler.start();
  }
  // Every instance has fired by then; each stop waits for its run.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(300 + 400 * instances + 500));
  for (auto& scheduler : schedulers) scheduler->stop().wait();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(relay.sessions(), 4) << out;
  const std::string holder = db.sql("SELECT instance FROM nightly_runs");
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += "Email sent successfully.\n";
  for (int i = 1; i < instances; ++i)
    expected += "Nightly greeting of 2024-05-05 21:00 WIB runs on instance " + holder + ", not here.\n";
  EXPECT_EQ(sorted_lines(out), sorted_lines(expected)) << out;  // the instances' lines interleave
  EXPECT_EQ(history(db), "greeting 2024-05-05 14:00 " + holder + " t 4 0 t");
}

INSTANTIATE_TEST_SUITE_P(TwoAndThree, NightlyInstances, ::testing::Values(2, 3));

// The relay answers each step a few milliseconds late, so that a run of a few hundred consumers lasts seconds.
class NightlyWithASlowRelay : public Nightly {
 protected:
  NightlyWithASlowRelay() : Nightly({"--delay", "2"}) {}
};

// The database goes away in the middle of a run (its pages' table is renamed away): the run stops mailing and
// prints the database's text once, and goes on from its record when the table is back, without mailing
// everyone again.
TEST_F(NightlyWithASlowRelay, ARunThatCannotRecordItsProgressStopsMailingUntilItCan) {
  db.sql("INSERT INTO konsumens (full_name, email, date_birth, created_date, updated_date) SELECT 'K' || i, 'k' || i"
         " || '@example.test', '1990-05-17', now(), now() FROM generate_series(1, 300) i");
  std::thread run([&] {
    ::testing::internal::CaptureStdout();
    (void)greetings(*database, "host-a:1").activation(nine_pm);
  });
  while (relay.sessions() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  db.sql("ALTER TABLE nightly_run_pages RENAME TO nightly_run_pages_away");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int stopped_at = relay.sessions();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(relay.sessions(), stopped_at);  // nothing more is mailed while nothing can be recorded
  db.sql("ALTER TABLE nightly_run_pages_away RENAME TO nightly_run_pages");
  run.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string text = "ERROR: relation \"nightly_run_pages\" does not exist (SQLSTATE 42P01)\n";
  const auto printed = out.find(text);
  ASSERT_NE(printed, std::string::npos) << out;
  EXPECT_EQ(out.find(text, printed + 1), std::string::npos) << out;  // once, though every look failed
  const auto mails = relay.mails_by_recipient();
  EXPECT_EQ(mails.size(), 300u);
  int twice = 0;
  for (const auto& [to, count] : mails) twice += count - 1;
  EXPECT_LE(twice, 1);  // the one mail whose record failed
  EXPECT_EQ(history(db), "greeting 2024-05-05 14:00 host-a:1 t 300 0 t");
}
