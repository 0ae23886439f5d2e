// The tests' own RabbitMQ broker (tests/support/own_broker.sh, the CTest fixture own_broker), and what a test may
// do to it that it must never do to the shared one: raise a memory alarm, freeze it (SIGSTOP of its Erlang VM),
// stop it and start it again. restore() undoes all of it, for the next test.
#pragma once

#include <optional>
#include <string>

#include "platform/amqp/uri.hpp"

namespace selatan::tests {

class OwnBroker {
 public:
  // The broker the fixture started; nothing (and *why) when there is none.
  static std::optional<OwnBroker> find(std::string* why);

  const amqp::Uri& uri() const { return uri_; }
  const std::string& url() const { return url_; }

  // set_vm_memory_high_watermark 0 (every publisher blocked), or back to 0.4.
  bool memory_alarm(bool on) const;
  bool freeze() const;
  bool thaw() const;
  // scripts/rabbitmq-stop and scripts/rabbitmq-start on the same state and port.
  bool stop() const;
  bool start() const;
  // Thawed, started when stopped, no memory alarm.
  bool restore() const;

 private:
  OwnBroker(std::string state, std::string url, amqp::Uri uri, int port)
      : state_(std::move(state)), url_(std::move(url)), uri_(std::move(uri)), port_(port) {}
  bool signal(int sig) const;
  bool running() const;

  std::string state_;
  std::string url_;
  amqp::Uri uri_;
  int port_ = 0;
};

}  // namespace selatan::tests
