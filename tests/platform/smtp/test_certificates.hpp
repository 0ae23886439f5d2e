// Test fixture: a throw-away CA and a relay certificate made by tools/make_test_cert.sh, and
// SSL_CERT_FILE pointed at a chosen CA for the time of a test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/smtp/relay_process.hpp"

namespace selatan::smtp::testing {

class TestCertificates {
 public:
  // `names` are subjectAltName entries such as "DNS:localhost" or "IP:127.0.0.2".
  explicit TestCertificates(const std::vector<std::string>& names);
  std::string ca() const { return (folder_.path() / "ca.pem").string(); }
  std::string certificate() const { return (folder_.path() / "server.pem").string(); }
  std::string key() const { return (folder_.path() / "server.key").string(); }
  // The relay flags that offer STARTTLS with this certificate.
  std::vector<std::string> relay_flags() const { return {"--tls-cert", certificate(), "--tls-key", key()}; }

 private:
  TempFolder folder_;
};

// Sets an environment variable, and restores its former value when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace selatan::smtp::testing
