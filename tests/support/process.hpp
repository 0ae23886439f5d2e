// Running the service (or any program) as a child process in tests: its exit status, stdout and stderr.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace selatan::tests {

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// A running child with its stdout and stderr collected in the background.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until stdout holds the text (true) or the time is up / the child ended (false).
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit);
  // The same for stderr.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit);
  void signal(int sig);
  // Waits for the end (killing the child after the limit) and returns what it gave.
  Outcome finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string out();
  std::string err();
  int pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  // Waits until the stream (out_ or err_, which pump fills) holds the text.
  bool wait_for(const std::string& stream, const std::string& text, std::chrono::milliseconds limit);
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// Runs to the end.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            std::chrono::milliseconds limit = std::chrono::seconds(20), const std::string& cwd = "");

// The service binary of this build.
std::string service_binary();

}  // namespace selatan::tests
