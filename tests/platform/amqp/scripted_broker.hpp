// A scripted AMQP 0-9-1 peer on loopback for one connection. It plays the broker's side of a queue
// publication (with a fault on request) and records what the client sends, frame by frame, so that
// tests can check the exchange itself: properties, tune values, flags, frame sizes and the closes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace selatan::amqp::testing {

enum class Fault {
  none,
  silent_from_start,                 // reads the protocol header and never answers
  close_connection_on_open,          // connection.close 530 in answer to connection.open
  close_connection_on_channel_open,  // connection.close 504 in answer to channel.open
  silent_on_channel_open,            // never answers channel.open
  close_channel_on_declare,          // channel.close 406 in answer to queue.declare
  close_channel_after_declare_ok,    // queue.declare-ok, then at once channel.close 406
  blocked_after_declare_ok,          // queue.declare-ok, then at once connection.blocked; answers nothing more
  blocked_on_publish,                // connection.blocked in answer to basic.publish; answers nothing more
  silent_after_publish,              // never answers the channel.close after basic.publish
  close_connection_after_publish,    // connection.close 320 in answer to the channel.close after basic.publish
};

struct Script {
  std::string mechanisms = "AMQPLAIN PLAIN";
  uint16_t channel_max = 2047;
  uint32_t frame_max = 131072;
  uint16_t heartbeat = 60;
  std::string declared_name;  // the name queue.declare-ok gives; empty: the name asked for
  Fault fault = Fault::none;
};

struct Close {
  uint16_t channel = 0;
  uint16_t code = 0;
  std::string text;
  uint16_t class_id = 0;
  uint16_t method_id = 0;
};

// What the client sent.
struct Seen {
  std::string protocol_header;
  std::vector<std::string> methods;  // "channel.open@1", in order; the closes' oks included
  std::map<std::string, std::string> client_properties;  // key -> text value, or "(table)" etc.
  std::map<std::string, std::string> capabilities;       // key -> "true", "false" or "(kind)"
  std::string mechanism, response, locale;
  uint16_t tune_channel_max = 0;
  uint32_t tune_frame_max = 0;
  uint16_t tune_heartbeat = 0;
  std::string vhost;
  std::string declared_queue;
  bool passive = true, durable = true, exclusive = true, auto_delete = true, nowait = true;
  int declare_arguments = -1;
  std::string exchange = "(none)", routing_key;
  bool mandatory = true, immediate = true;
  uint64_t header_body_size = 0;
  uint32_t property_flags = 0;
  std::string content_type;
  std::vector<std::size_t> body_frames;
  std::string body;
  std::vector<Close> closes;  // channel.close and connection.close as sent
  std::string problem;        // set when the peer itself failed (time-out, bad frame)
};

class ScriptedBroker {
public:
  explicit ScriptedBroker(Script script);
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  int port() const { return port_; }
  // Waits until the client has closed its side, then gives what it sent.
  const Seen& finish();

private:
  void serve();

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  Seen seen_;
  std::thread thread_;
};

}  // namespace selatan::amqp::testing
