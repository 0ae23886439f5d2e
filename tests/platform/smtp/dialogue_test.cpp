// The delivery dialogue against relays that answer, refuse, garble or stop at each step:
// the text each outcome reports and what the relay saw of it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "platform/smtp/relay_process.hpp"
#include "platform/smtp/smtp.hpp"
#include "platform/smtp/test_account.hpp"

namespace selatan::smtp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each row of the table starts its own relay with chosen flags, sends one mail through
// send_outcome and compares what the client reports with what the relay logged and stored. The
// order inside such a case matters: the relay writes its log in another process, so the test waits
// for the end of the session before it reads commands or mails. The separate tests after the table
// cover sends that never reach a dialogue, namely a refused connection and addresses rejected
// before connecting. Those count the relay's sessions to prove that nothing was opened.
const std::string timed_out = "smtp: timed out waiting for the server reply";

// Rows fill this by position, so the order of the fields is part of the table. The two fields with
// defaults stand last so that a row can leave them out; one that changes the timeout must spell
// out the host too.
struct Behaviour {
  std::string name;
  std::vector<std::string> flags;        // how the relay behaves
  // Empty means the mail counts as sent; otherwise this is the whole error text, compared for
  // equality.
  std::optional<std::string> outcome;    // what send_mail returns
  std::vector<std::string> commands;     // every line the relay received
  bool stored;                           // whether the relay accepted the mail
  std::string end;                       // who closed the connection
  std::string host = "127.0.0.1";
  // The rows whose relay stalls lower this to 1, since they always wait out the full time.
  int timeout_seconds = 2;
};

// GoogleTest finds this by argument-dependent lookup when it prints a row; without it the struct
// would be shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const Behaviour& b) { return out << b.name; }

// Both lists must stay above the table, which copies them during static initialization, and that
// runs in order of definition within a file. They hold command lines only: the mail's own lines
// and its closing dot are not among them.
const std::vector<std::string> full_dialogue = {ehlo, auth, mail_from, rcpt_to, "DATA", "QUIT"};
// What the relay sees when DATA or the end of the data fails: the client then closes without
// sending QUIT, unlike after a failed AUTH, where "*" and QUIT still follow.
const std::vector<std::string> up_to_data = {ehlo, auth, mail_from, rcpt_to, "DATA"};

// A reply flag reads step=code:text, with "|" between the lines of one reply: "helo=554:5.7.1 Go
// away|5.7.1 Really" must come back as "554 5.7.1 Go away\n5.7.1 Really", the code given once and
// the lines joined by a line feed.
const Behaviour behaviours[] = {
    // Delivered.
    {"delivered", {}, std::nullopt, full_dialogue, true, "closed-by-relay"},
    {"helo_after_refused_ehlo_sends_no_auth", {"--reply", "ehlo=502:5.5.1 EHLO not implemented"}, std::nullopt,
     {ehlo, helo, mail_from, rcpt_to, "DATA", "QUIT"}, true, "closed-by-relay"},
    {"recipient_accepted_with_251", {"--reply", "rcpt=251:2.1.5 User not local; will forward"}, std::nullopt,
     full_dialogue, true, "closed-by-relay"},
    // Greeting.
    {"greeting_refused", {"--reply", "greeting=554:5.3.2 No service here"}, "554 5.3.2 No service here", {}, false,
     "closed-by-client"},
    {"greeting_unreadable", {"--raw", "greeting=hello there"}, "smtp: malformed server reply: hello there", {},
     false, "closed-by-client"},
    {"greeting_line_too_long", {"--raw", "greeting=220 " + std::string(9000, 'x')},
     "smtp: server reply line too long", {}, false, "closed-by-client"},
    {"greeting_never_comes", {"--stall", "greeting"}, timed_out, {}, false, "closed-by-client", "127.0.0.1", 1},
    // EHLO and HELO: HELO follows any failure of EHLO short of a connection that is gone.
    {"ehlo_and_helo_refused",
     {"--reply", "ehlo=502:5.5.1 EHLO not implemented", "--reply", "helo=554:5.7.1 Go away|5.7.1 Really"},
     "554 5.7.1 Go away\n5.7.1 Really", {ehlo, helo}, false, "closed-by-client"},
    {"ehlo_answer_unreadable", {"--raw", "ehlo=250_localhost"}, std::nullopt,
     {ehlo, helo, mail_from, rcpt_to, "DATA", "QUIT"}, true, "closed-by-relay"},
    {"dropped_at_ehlo", {"--drop", "ehlo"}, "smtp: connection closed by the server", {ehlo}, false,
     "closed-by-relay (dropped at ehlo)"},
    {"ehlo_never_answered", {"--stall", "ehlo"}, timed_out, {ehlo}, false, "closed-by-client", "127.0.0.1", 1},
    // STARTTLS (the handshake itself: starttls_test.cpp).
    {"starttls_refused", {"--ext", "STARTTLS", "--reply", "starttls=454:4.7.0 TLS not available"},
     "454 4.7.0 TLS not available", {ehlo, "STARTTLS"}, false, "closed-by-client"},
    {"tls_handshake_cut_off", {"--ext", "STARTTLS"},
     "smtp: TLS handshake with 127.0.0.1 failed: connection closed by the server", {ehlo, "STARTTLS"}, false,
     "tls-failed (no certificate given)"},
    // AUTH.
    {"no_auth_listed", {"--no-auth", "--ext", "8BITMIME"}, "smtp: server doesn't support AUTH", {ehlo}, false,
     "closed-by-client"},
    {"auth_listed_in_lower_case", {"--no-auth", "--ext", "auth PLAIN"}, "smtp: server doesn't support AUTH", {ehlo},
     false, "closed-by-client"},
    {"no_tls_to_a_host_not_local", {}, "unencrypted connection", {ehlo, "QUIT"}, false, "closed-by-relay",
     "127.0.0.2"},
    {"auth_refused", {"--user", "someone-else"}, "535 5.7.8 Authentication credentials invalid",
     {ehlo, auth, "*", "QUIT"}, false, "closed-by-relay"},
    {"auth_challenged", {"--reply", "auth=334:"}, "unexpected server challenge", {ehlo, auth, "*", "QUIT"}, false,
     "closed-by-relay"},
    // MAIL, RCPT, DATA, end of data.
    {"mail_refused", {"--reply", "mail=550:5.7.1 Sender rejected|5.7.1 See the policy"},
     "550 5.7.1 Sender rejected\n5.7.1 See the policy", {ehlo, auth, mail_from}, false, "closed-by-client"},
    {"rcpt_refused", {"--reply", "rcpt=550:5.1.1 No such user"}, "550 5.1.1 No such user",
     {ehlo, auth, mail_from, rcpt_to}, false, "closed-by-client"},
    {"data_refused", {"--reply", "data=554:5.5.1 No valid recipients"}, "554 5.5.1 No valid recipients", up_to_data,
     false, "closed-by-client"},
    {"end_of_data_refused", {"--reply", "end=552:5.3.4 Message too big"}, "552 5.3.4 Message too big", up_to_data,
     false, "closed-by-client"},
    {"end_of_data_never_answered", {"--stall", "end"}, timed_out, up_to_data, false, "closed-by-client", "127.0.0.1",
     1},
    // QUIT: the mail was accepted at the end of its data, so it went, whatever QUIT meets.
    {"quit_answered_with_250", {"--reply", "quit=250:2.0.0 Still here"}, std::nullopt, full_dialogue, true,
     "closed-by-client"},
    {"dropped_before_quit_reply", {"--drop", "quit"}, std::nullopt, full_dialogue, true,
     "closed-by-relay (dropped at quit)"},
};

class RelayBehaviour : public ::testing::TestWithParam<Behaviour> {};

// One relay and one send per row, so no case sees the log or mails of another.
TEST_P(RelayBehaviour, ReportsTheOutcomeAndTheRelaySeesTheDialogue) {
  const Behaviour& b = GetParam();
  std::vector<std::string> flags = account_flags();
  flags.insert(flags.end(), b.flags.begin(), b.flags.end());
  RelayProcess relay(flags, b.host);

  auto outcome = send_outcome(relay_settings(relay, std::chrono::seconds(b.timeout_seconds)), sender, recipient,
                           greeting_mail);

  EXPECT_EQ(outcome, b.outcome);
  if (outcome) {
    // Error texts may be logged or shown, so none may carry the password, not even when AUTH
    // fails.
    EXPECT_THAT(*outcome, Not(HasSubstr(password)));
  }
  // Must come before the checks below: send_outcome can return while the relay is still writing
  // its log. If no end is logged in time this gives "", which matches no row.
  EXPECT_EQ(relay.wait_for_end(), b.end);
  EXPECT_EQ(relay.commands(), b.commands);
  EXPECT_EQ(relay.wire().has_value(), b.stored);
  if (b.stored) {
    // The stored bytes include the line with the single dot that ends the data, so the expected
    // text is the mail plus ".\r\n" and nothing else changed.
    EXPECT_EQ(relay.wire(), greeting_mail + ".\r\n");
  }
  // Exactly one connection, so a failed send is not retried behind the caller's back.
  EXPECT_EQ(relay.sessions(), 1);
}

// The row's name becomes the end of the test's name, as in
// Smtp/RelayBehaviour.ReportsTheOutcomeAndTheRelaySeesTheDialogue/delivered. Names must therefore
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Smtp, RelayBehaviour, ::testing::ValuesIn(behaviours),
                         [](const auto& info) { return info.param.name; });

TEST(SmtpConnection, NothingListeningIsReportedAsAConnectionFailure) {
  // A port held by a socket that is bound but not listening: connecting is refused.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // Reads back the port the kernel chose; it arrives in network byte order, hence ntohs below.
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string port = std::to_string(ntohs(address.sin_port));

  Relay relay{"127.0.0.1", port, user, password, std::chrono::seconds(2)};
  EXPECT_EQ(send_outcome(relay, sender, recipient, greeting_mail),
            "smtp: cannot connect to 127.0.0.1:" + port + ": Connection refused");
  // Closed only after the send, so that no other process could take the port and start listening
  // on it meanwhile.
  close(held);
}

TEST(SmtpConnection, LineBreakInAnAddressFailsWithoutConnecting) {
  RelayProcess relay(account_flags());
  // Sender and recipient in turn. The first sender would, if written out as it stands, add a RCPT
  // command of its own; the others show that a lone CR or LF is enough, at the end or in the
  // middle.
  const std::pair<std::string, std::string> addresses[] = {
      {"sender@example.test\r\nRCPT TO:<x@y>", recipient},
      {"sender@example.test\r", recipient},
      {sender, "konsumen@example.test\n"},
      {sender, "kon\rsumen@example.test"},
  };
  for (const auto& [from, to] : addresses) {
    EXPECT_EQ(send_outcome(relay_settings(relay), from, to, greeting_mail), "smtp: A line must not contain CR or LF");
  }
  EXPECT_EQ(relay.sessions(), 0);

  // The same relay is reachable: the refusals above never tried it.
  EXPECT_EQ(send_outcome(relay_settings(relay), sender, recipient, greeting_mail), std::nullopt);
  // One session after a real delivery also shows that the log does record connections, so the 0
  // above means something.
  EXPECT_EQ(relay.sessions(), 1);
}

// An address that is not one mailbox would close the path of MAIL FROM:<…> or RCPT TO:<…> early (adding
// parameters such as NOTIFY=SUCCESS) or put a second address on the To line: it is refused before connecting.
TEST(SmtpConnection, AddressThatIsNotASingleMailboxFailsWithoutConnecting) {
  RelayProcess relay(account_flags());
  const std::string not_recipient = "smtp: the recipient is not a single mailbox address";
  const std::string not_sender = "smtp: the sender is not a single mailbox address";
  // Sender, recipient and expected text. The recipient with a zero byte states its length, 3 + 1 +
  // 18 = 22, because a plain literal would stop at "kon" and be refused merely for lacking an "@".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {sender, "x> NOTIFY=SUCCESS ORCPT=rfc822;x@evil.example", not_recipient},
      {sender, "x@example.test> NOTIFY=SUCCESS", not_recipient},
      {sender, "<konsumen@example.test>", not_recipient},
      {sender, "Eve <eve@example.test>", not_recipient},
      {sender, "kon sumen@example.test", not_recipient},
      {sender, "konsumen@example.test\t", not_recipient},
      {sender, "kon\x1bsumen@example.test", not_recipient},
      {sender, "kon\x7fsumen@example.test", not_recipient},
      {sender, std::string("kon\0sumen@example.test", 22), not_recipient},
      {sender, "konsumen@example.test,other@example.test", not_recipient},
      {sender, "konsumen.example.test", not_recipient},
      {sender, "@example.test", not_recipient},
      {sender, "konsumen@", not_recipient},
      {sender, "", not_recipient},
      {"sender@example.test> RET=FULL", recipient, not_sender},
      {"sender", recipient, not_sender},
  };
  for (const auto& [from, to, outcome] : cases) {
    EXPECT_EQ(send_outcome(relay_settings(relay), from, to, greeting_mail), outcome) << from << " / " << to;
  }
  EXPECT_EQ(relay.sessions(), 0);

  // Addresses that are one mailbox go out unchanged, non-ASCII and sub-addresses included.
  for (const std::string to : {"konsumen+night@example.test", "s\xc3\xadti@example.test"}) {
    EXPECT_EQ(send_outcome(relay_settings(relay), sender, to, greeting_mail), std::nullopt) << to;
  }
  EXPECT_EQ(relay.sessions(), 2);
  // Session 1 is the first of the two sends, the one with the "+night" part, which must reach the
  // relay intact.
  EXPECT_THAT(relay.commands(1), ::testing::Contains("RCPT TO:<konsumen+night@example.test>"));
}

}  // namespace
}  // namespace selatan::smtp::testing
