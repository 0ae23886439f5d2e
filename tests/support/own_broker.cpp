// The tests' own broker: found through its state folder, changed through rabbitmqctl, signals and the scripts.
#include "support/own_broker.hpp"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>

namespace selatan::tests {
namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Runs a command line through bash; true when it ends with status 0. Its output goes to stderr, for the log of a
// test that fails.
bool shell(const std::string& command) {
  int status = std::system(("bash -c '" + command + "' 1>&2").c_str());
  return status == 0;
}

}  // namespace

std::optional<OwnBroker> OwnBroker::find(std::string* why) {
  const std::string state = SELATAN_OWN_BROKER_DIR;
  std::string url = first_line(state + "/url");
  std::string port = first_line(state + "/port");
  if (url.empty() || port.empty()) {
    if (why) *why = "no own broker in " + state + " (the CTest fixture own_broker starts it: run through ctest)";
    return std::nullopt;
  }
  auto uri = amqp::parse_uri(url);
  if (!uri) {
    if (why) *why = uri.error();
    return std::nullopt;
  }
  return OwnBroker(state, url, *uri, std::atoi(port.c_str()));
}

bool OwnBroker::memory_alarm(bool on) const {
  return shell("source " + state_ + "/env && $( [ $(id -u) -eq 0 ] && echo /usr/sbin || echo /usr/lib/rabbitmq/bin )/rabbitmqctl -q -n \"$RABBITMQ_NODENAME\" "
               "set_vm_memory_high_watermark " + std::string(on ? "0" : "0.4"));
}

bool OwnBroker::signal(int sig) const {
  std::string pid = first_line(state_ + "/rabbitmq.pid");
  if (pid.empty()) return false;
  return ::kill(static_cast<pid_t>(std::atol(pid.c_str())), sig) == 0;
}

bool OwnBroker::freeze() const { return signal(SIGSTOP); }
bool OwnBroker::thaw() const { return signal(SIGCONT); }

bool OwnBroker::running() const { return signal(0); }

bool OwnBroker::stop() const { return shell(std::string(SELATAN_SOURCE_DIR) + "/scripts/rabbitmq-stop " + state_); }

bool OwnBroker::start() const {
  return shell("RABBITMQ_PORT=" + std::to_string(port_) + " " + SELATAN_SOURCE_DIR + "/scripts/rabbitmq-start " +
               state_);
}

bool OwnBroker::restore() const {
  (void)thaw();
  if (!running() && !start()) return false;
  // Just after a test the broker may still be busy with the connections it ended: a few tries.
  for (int tries = 0; tries < 5; ++tries) {
    if (memory_alarm(false)) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

}  // namespace selatan::tests
