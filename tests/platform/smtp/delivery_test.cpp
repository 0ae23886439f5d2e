// What a delivered mail looks like on the wire: the DATA bytes, the MAIL FROM extensions and
// the hosts to which credentials go without TLS.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/smtp/relay_process.hpp"
#include "platform/smtp/smtp.hpp"
#include "platform/smtp/test_account.hpp"

namespace selatan::smtp::testing {
namespace {

TEST(SmtpData, MessageBytesReachTheRelayDotStuffedWithCrLfLineEnds) {
  struct Case {
    std::string message;
    std::string wire;
  };
  // Each wire text is the message with bare line feeds turned into CR LF, a dot at a line start
  // doubled, a missing final line end added, and the closing dot line after it. So ".\n..x\n" goes
  // out as "..\r\n...x\r\n" and then ".\r\n". A lone carriage return stays as it is and starts no
  // new line, so a dot after it isn't doubled.
  const Case cases[] = {
      {greeting_mail, greeting_mail + ".\r\n"},
      {"Subject: x\r\n\r\n.hidden\r\n", "Subject: x\r\n\r\n..hidden\r\n.\r\n"},
      {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {".\n..x\n", "..\r\n...x\r\n.\r\n"},
      {"bare\nline feeds\n\nhere\n", "bare\r\nline feeds\r\n\r\nhere\r\n.\r\n"},
      {"mixed\r\nends\nand a lone\rcarriage return\r\n", "mixed\r\nends\r\nand a lone\rcarriage return\r\n.\r\n"},
      {"a line\r.not at a line start\r\n", "a line\r.not at a line start\r\n.\r\n"},
      {"no final line end", "no final line end\r\n.\r\n"},
      {"Subject: Good Night, B\xC3\xB9" "di \xE9\x9B\x85\r\n\r\nHi\r\n",
       "Subject: Good Night, B\xC3\xB9" "di \xE9\x9B\x85\r\n\r\nHi\r\n.\r\n"},
  };
  RelayProcess relay(account_flags());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_EQ(send_outcome(relay_settings(relay), sender, recipient, c.message), std::nullopt);
    // The relay numbers its mails from one, so n is raised before it is used. The ASSERT above
    // ends the test at a failed delivery, before the numbers could drift from the cases.
    EXPECT_EQ(relay.wire(++n), c.wire);
  }
  EXPECT_EQ(relay.sessions(), n);  // one connection per mail
}

TEST(SmtpMailFrom, ExtendedOnlyByUpperCaseKeywordsTheRelayListed) {
  struct Case {
    std::vector<std::string> extensions;
    std::string mail_from;
  };
  // BODY comes before SMTPUTF8 whatever order the relay lists them in, and SIZE adds nothing to
  // the command.
  const Case cases[] = {
      {{}, mail_from},
      {{"8BITMIME"}, mail_from + " BODY=8BITMIME"},
      {{"SMTPUTF8"}, mail_from + " SMTPUTF8"},
      {{"SMTPUTF8", "SIZE 1000000", "8BITMIME"}, mail_from + " BODY=8BITMIME SMTPUTF8"},
      {{"8bitmime", "SmtpUtf8"}, mail_from},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags = account_flags();
    for (const auto& e : c.extensions) flags.insert(flags.end(), {"--ext", e});
    // The extensions are fixed when the relay starts, so each case runs a relay of its own.
    RelayProcess relay(flags);
    ASSERT_EQ(send_outcome(relay_settings(relay), sender, recipient, greeting_mail), std::nullopt);
    EXPECT_EQ(relay.commands(), (std::vector<std::string>{ehlo, auth, c.mail_from, rcpt_to, "DATA", "QUIT"}));
  }
}

TEST(SmtpMailFrom, HeloDialogueSendsNoExtensions) {
  // The relay would list both extensions, but its EHLO is refused with 500. After HELO the client
  // sends a plain MAIL FROM and no AUTH.
  RelayProcess relay({"--reply", "ehlo=500:5.5.2 What", "--ext", "8BITMIME", "--ext", "SMTPUTF8"});
  ASSERT_EQ(send_outcome(relay_settings(relay), sender, recipient, greeting_mail), std::nullopt);
  EXPECT_EQ(relay.commands(), (std::vector<std::string>{ehlo, helo, mail_from, rcpt_to, "DATA", "QUIT"}));
}

// The relay's own name as a host: credentials go without TLS to exactly these three.
TEST(SmtpAuth, LocalHostsGetCredentialsWithoutTls) {
  // The first of each pair is the host name the client is given, the second the address the relay
  // listens on.
  const std::pair<std::string, std::string> hosts[] = {
      {"localhost", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
  for (const auto& [host, listen] : hosts) {
    SCOPED_TRACE(host);
    RelayProcess relay(account_flags(), listen);
    EXPECT_EQ(send_outcome(relay_settings(relay, std::chrono::seconds(2), host), sender, recipient, greeting_mail),
              std::nullopt);
    // AUTH directly after EHLO, with no STARTTLS between them, shows that the credentials went
    // over the plain connection.
    EXPECT_EQ(relay.commands(), (std::vector<std::string>{ehlo, auth, mail_from, rcpt_to, "DATA", "QUIT"}));
  }
}

}  // namespace
}  // namespace selatan::smtp::testing
