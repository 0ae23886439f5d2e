// Test fixture: the local SMTP relay (tools/smtp_relay.py) as a child process with its own
// temporary folder and an ephemeral port, and what it saw (its log and stored mails).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace selatan::smtp::testing {

// A fresh empty folder under the temporary directory, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class RelayProcess {
 public:
  // Starts the relay listening on `host` with the extra command-line `flags`.
  explicit RelayProcess(std::vector<std::string> flags = {}, std::string host = "127.0.0.1");
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }

  // Log lines "<session> <event> [<detail>]", in the order the relay wrote them.
  std::vector<std::string> log() const;
  // The command lines of `session`, as received without their line ends.
  std::vector<std::string> commands(int session = 1) const;
  // The events of `session` other than commands ("connect", "tls", "message 1 ...", ...).
  std::vector<std::string> events(int session = 1) const;
  // How many connections the relay accepted.
  int sessions() const;
  // How many mails the relay accepted for each recipient address.
  std::map<std::string, int> mails_by_recipient() const;
  // Waits up to a few seconds for the relay to log the end of `session`; returns that event
  // ("closed-by-client", "closed-by-relay", ...) or "" when it never came.
  std::string wait_for_end(int session = 1) const;
  // When the relay accepted each mail, in seconds of the system's monotonic clock, in the order it accepted them.
  std::vector<double> accepted_times() const;
  // The bytes of the n-th accepted mail exactly as received after DATA; nullopt if none.
  std::optional<std::string> wire(int n = 1) const;

 private:
  void stop();

  std::string host_;
  std::string port_;
  TempFolder folder_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace selatan::smtp::testing
