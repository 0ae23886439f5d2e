// Making the test certificates and switching the trusted roots for a test.
#include "platform/smtp/test_certificates.hpp"

#include <cstdlib>
#include <stdexcept>

namespace selatan::smtp::testing {

namespace {

// Builds shell commands and environment settings for the certificate tests. Names and paths pass
// through here so that the shell sees each as one word: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

TestCertificates::TestCertificates(const std::vector<std::string>& names) {
  std::string command = quoted(std::string(SELATAN_SOURCE_DIR) + "/tools/make_test_cert.sh") + " " +
                        quoted(folder_.path().string());
  for (const auto& name : names) command += " " + quoted(name);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("making the test certificates failed: " + command);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate getenv's pointer. An unset
  // variable leaves previous_ empty, so the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) setenv(name_.c_str(), previous_->c_str(), 1);
  else unsetenv(name_.c_str());
}

}  // namespace selatan::smtp::testing
