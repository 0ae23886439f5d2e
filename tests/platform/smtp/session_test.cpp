// Sessions of many mails against the local relay: with and without PIPELINING, a session that breaks between
// mails, refusals that may pass and those that do not, and a slow multi-line reply bounded as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/smtp/relay_process.hpp"
#include "platform/smtp/session.hpp"
#include "platform/smtp/test_account.hpp"

namespace selatan::smtp::testing {
namespace {

std::string to(int i) { return "k" + std::to_string(i) + "@example.test"; }
std::string rcpt(int i) { return "RCPT TO:<" + to(i) + ">"; }

// Five mails in sessions of three: two sessions, RSET between mails, QUIT at each session's end, each mail's bytes
// as a single dialogue sends them; the replies of RSET, MAIL, RCPT and DATA come back together only when the relay
// offers PIPELINING.
TEST(SmtpSession, SendsManyMailsPerSessionPipelinedOnlyWhereOffered) {
  for (const bool offered : {true, false}) {
    std::vector<std::string> flags = account_flags();
    if (offered) flags.insert(flags.end(), {"--ext", "PIPELINING"});
    RelayProcess relay(flags);
    Session session(relay_settings(relay), 3);
    for (int i = 1; i <= 5; ++i) {
      const Delivery d = session.send(sender, to(i), greeting_mail);
      EXPECT_TRUE(d.accepted) << d.text;
    }
    session.end();
    EXPECT_EQ(relay.sessions(), 2);
    EXPECT_EQ(relay.commands(1), (std::vector<std::string>{ehlo, auth, mail_from, rcpt(1), "DATA", "RSET", mail_from,
                                                           rcpt(2), "DATA", "RSET", mail_from, rcpt(3), "DATA", "QUIT"}));
    EXPECT_EQ(relay.commands(2),
              (std::vector<std::string>{ehlo, auth, mail_from, rcpt(4), "DATA", "RSET", mail_from, rcpt(5), "DATA", "QUIT"}));
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(relay.wire(n), greeting_mail + ".\r\n");
    int pipelined = 0;
    for (int s = 1; s <= 2; ++s)
      for (const std::string& e : relay.events(s)) pipelined += e.rfind("pipelined ", 0) == 0;
    // First mail of a session: MAIL, RCPT, DATA; each later one: RSET too.
    EXPECT_EQ(pipelined, offered ? 5 : 0) << offered;
  }
}

// The relay drops the connection at the second mail's RSET: that mail and the rest go on in a new session, and
// every mail is accepted exactly once.
TEST(SmtpSession, ASessionThatBreaksBetweenMailsGoesOnInANewOne) {
  std::vector<std::string> flags = account_flags();
  flags.insert(flags.end(), {"--ext", "PIPELINING", "--drop", "rset", "--only-session", "1"});
  RelayProcess relay(flags);
  Session session(relay_settings(relay), 10);
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(session.send(sender, to(i), greeting_mail).accepted) << i;
  session.end();
  EXPECT_EQ(relay.sessions(), 2);
  const auto mails = relay.mails_by_recipient();
  ASSERT_EQ(mails.size(), 4u);
  for (const auto& [address, count] : mails) EXPECT_EQ(count, 1) << address;
}

// Which failures may pass: a 4xx at any step, a connection that cannot be made; not a 5xx, nor a mail whose data
// went without an answer (it may have been taken).
TEST(SmtpSession, TellsRefusalsThatMayPassFromFinalOnes) {
  struct Case {
    std::vector<std::string> flags;
    bool may_retry;
    std::string text;
  };
  const Case cases[] = {
      {{"--reply", "rcpt=450:4.2.0 Mailbox busy"}, true, "450 4.2.0 Mailbox busy"},
      {{"--reply", "greeting=421:4.7.0 Try later"}, true, "421 4.7.0 Try later"},
      {{"--reply", "end=451:4.3.0 Queue full"}, true, "451 4.3.0 Queue full"},
      {{"--reply", "rcpt=550:5.1.1 No such user"}, false, "550 5.1.1 No such user"},
      {{"--stall", "end"}, false, "smtp: timed out waiting for the server reply"},
      {{"--stall", "rcpt"}, true, "smtp: timed out waiting for the server reply"},
  };
  for (const bool pipelined : {false, true}) {
    for (const Case& c : cases) {
      std::vector<std::string> flags = account_flags();
      flags.insert(flags.end(), c.flags.begin(), c.flags.end());
      if (pipelined) flags.insert(flags.end(), {"--ext", "PIPELINING"});
      RelayProcess relay(flags);
      Session session(relay_settings(relay, std::chrono::seconds(1)), pipelined ? 5 : 1);
      const Delivery d = session.send(sender, recipient, greeting_mail);
      EXPECT_FALSE(d.accepted) << c.flags[1];
      EXPECT_EQ(d.may_retry, c.may_retry) << c.flags[1];
      EXPECT_EQ(d.text, c.text) << c.flags[1];
      session.end();
      EXPECT_FALSE(relay.wire().has_value()) << c.flags[1];
    }
  }
}

// An EHLO reply of 40 lines 300 ms apart under a timeout of one second: the reply fails as a whole once the second
// has passed (each line alone would have come in time), and nothing more is sent on that connection.
TEST(SmtpSession, ATimeoutBoundsAWholeSlowMultiLineReply) {
  std::vector<std::string> flags = account_flags();
  for (int i = 0; i < 38; ++i) flags.insert(flags.end(), {"--ext", "X-LINE-" + std::to_string(i)});
  flags.insert(flags.end(), {"--line-delay", "300"});
  RelayProcess relay(flags);
  Session session(relay_settings(relay, std::chrono::seconds(1)), 1);
  const Delivery d = session.send(sender, recipient, greeting_mail);
  EXPECT_FALSE(d.accepted);
  EXPECT_EQ(d.text, "smtp: timed out waiting for the server reply");
  EXPECT_TRUE(d.may_retry);
  relay.wait_for_end();
  EXPECT_EQ(relay.commands(), (std::vector<std::string>{ehlo}));
}

// Refused before any connection, finally.
TEST(SmtpSession, AnAddressThatIsNotOneMailboxIsRefusedFinally) {
  RelayProcess relay(account_flags());
  Session session(relay_settings(relay), 5);
  const Delivery d = session.send(sender, "a@b, c@d", greeting_mail);
  EXPECT_FALSE(d.accepted);
  EXPECT_FALSE(d.may_retry);
  EXPECT_EQ(relay.sessions(), 0);
}

}  // namespace
}  // namespace selatan::smtp::testing
