// The nightly job against a real PostgreSQL and the local relay: who gets mail, the exact bytes, the lines.
#include <gtest/gtest.h>

#include "konsumen/records.hpp"
#include "nightly/greetings.hpp"
#include "platform/orm/database.hpp"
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
  std::string run_job() {
    ::testing::internal::CaptureStdout();
    nightly::greet_every_consumer(*database, mail);
    return ::testing::internal::GetCapturedStdout();
  }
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
