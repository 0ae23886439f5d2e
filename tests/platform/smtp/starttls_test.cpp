// STARTTLS against the local relay with a test CA made for the run: the whole dialogue under
// TLS, and certificates that do not verify (no credentials ever sent then).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/smtp/relay_process.hpp"
#include "platform/smtp/smtp.hpp"
#include "platform/smtp/test_account.hpp"
#include "platform/smtp/test_certificates.hpp"

namespace selatan::smtp::testing {
namespace {

// Delivers a mail through a relay that offers STARTTLS and compares the outcome with the relay's
// own record of the dialogue. The two certificate sets are made once for the suite and shared by
// its tests, which only read them. Each run points SSL_CERT_FILE at one set's CA, starts a relay
// with a set's certificate, sends, and then checks the commands, log order and stored mail.
class SmtpStartTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_certificates = std::make_unique<TestCertificates>(std::vector<std::string>{"DNS:localhost", "IP:127.0.0.2"});
    other_name_certificates = std::make_unique<TestCertificates>(std::vector<std::string>{"DNS:elsewhere.test"});
  }
  static void TearDownTestSuite() {
    // Resetting here removes the certificate folders when the suite ends instead of leaving that
    // to static destruction.
    relay_certificates.reset();
    other_name_certificates.reset();
  }

  static std::vector<std::string> flags(const TestCertificates& certificates) {
    std::vector<std::string> out = account_flags();
    auto tls = certificates.relay_flags();
    out.insert(out.end(), tls.begin(), tls.end());
    return out;
  }

  // Position of a log line of session 1, or the log's size when absent.
  static std::size_t position(const std::vector<std::string>& log, const std::string& line) {
    // The match is on the whole line, so "tls" finds "1 tls" but not "1 tls-failed".
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), "1 " + line) - log.begin());
  }

  static inline std::unique_ptr<TestCertificates> relay_certificates;
  static inline std::unique_ptr<TestCertificates> other_name_certificates;
};

TEST_F(SmtpStartTls, DeliversUnderTlsAndAuthenticatesOnlyThere) {
  ScopedEnvironment trust("SSL_CERT_FILE", relay_certificates->ca());
  // By name (sent as SNI) and by an address that is not local, where AUTH needs TLS.
  const std::pair<std::string, std::string> hosts[] = {{"localhost", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}};
  for (const auto& [host, listen] : hosts) {
    SCOPED_TRACE(host);
    RelayProcess relay(flags(*relay_certificates), listen);
    EXPECT_EQ(send_outcome(relay_settings(relay, std::chrono::seconds(2), host), sender, recipient, greeting_mail),
              std::nullopt);
    // EHLO appears twice because the client has to greet again once TLS is up, and AUTH follows
    // only the second greeting.
    EXPECT_EQ(relay.commands(),
              (std::vector<std::string>{ehlo, "STARTTLS", ehlo, auth, mail_from, rcpt_to, "DATA", "QUIT"}));
    auto log = relay.log();
    // An absent "tls" line would get the log's size as its position and fail this check; the exact
    // command list above already proves that the AUTH line is there.
    EXPECT_LT(position(log, "tls"), position(log, "command " + auth));
    EXPECT_LT(position(log, "command STARTTLS"), position(log, "tls"));
    // The mail already ends in a line end, so the relay's copy adds just the dot line that closes
    // DATA.
    EXPECT_EQ(relay.wire(), greeting_mail + ".\r\n");
  }
}

TEST_F(SmtpStartTls, CertificateThatDoesNotVerifyEndsTheDeliveryBeforeAuth) {
  struct Case {
    std::string name;
    const TestCertificates* relay_has;
    const TestCertificates* client_trusts;
    std::string host;
    std::string outcome;
  };
  const Case cases[] = {
      {"issuer not trusted", relay_certificates.get(), other_name_certificates.get(), "127.0.0.2",
       "smtp: TLS handshake with 127.0.0.2 failed: certificate verify failed: unable to get local issuer certificate"},
      {"address not in the certificate", relay_certificates.get(), relay_certificates.get(), "127.0.0.3",
       "smtp: TLS handshake with 127.0.0.3 failed: certificate verify failed: IP address mismatch"},
      {"name not in the certificate", other_name_certificates.get(), other_name_certificates.get(), "localhost",
       "smtp: TLS handshake with localhost failed: certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment trust("SSL_CERT_FILE", c.client_trusts->ca());
    // The relay binds to a numeric address, while the client keeps the name "localhost" to verify
    // against.
    RelayProcess relay(flags(*c.relay_has), c.host == "localhost" ? "127.0.0.1" : c.host);
    EXPECT_EQ(send_outcome(relay_settings(relay, std::chrono::seconds(2), c.host), sender, recipient, greeting_mail),
              c.outcome);
    // The client can return before the relay has logged the failure, so this wait must come before
    // the commands are read.
    EXPECT_EQ(relay.wait_for_end().rfind("tls-failed", 0), 0u);
    // The list stops at STARTTLS: no second EHLO and no AUTH, hence no credentials.
    EXPECT_EQ(relay.commands(), (std::vector<std::string>{ehlo, "STARTTLS"}));
    EXPECT_EQ(relay.wire(), std::nullopt);
  }
}

}  // namespace
}  // namespace selatan::smtp::testing
