// The scripted AMQP peer: frames encoded and decoded with rabbitmq-c's codec, one connection, blocking
// sockets with a receive time-out so that a test never hangs on it.
#include "platform/amqp/scripted_broker.hpp"

#include <amqp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace selatan::amqp::testing {
namespace {

// Plays the broker's side of one AMQP connection and records what the client sends. The
// ScriptedBroker constructor listens and starts a thread; serve accepts a single client there and
// hands its socket to a Peer, which reads frame by frame, notes each in Seen and answers as the
// Script says. Seen has no lock: the thread writes it, and others may read it only after finish()
// has joined the thread. The patience below bounds both the wait for a client and each single
// receive.
constexpr int kPeerPatienceMs = 20000;

// AMQP integers are big-endian, so the high octet goes first: 4096 becomes 0x10 0x00.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}
// Each char goes through uint8_t first, because a signed char of 0x80 or more would be
// sign-extended and spoil the higher octets. The caller must make sure that four octets follow at.
// Example: 00 00 0F F8 gives 4088.
uint32_t get32(const std::string& in, std::size_t at) {
  return (uint32_t(uint8_t(in[at])) << 24) | (uint32_t(uint8_t(in[at + 1])) << 16) |
         (uint32_t(uint8_t(in[at + 2])) << 8) | uint32_t(uint8_t(in[at + 3]));
}
uint64_t get64(const std::string& in, std::size_t at) { return (uint64_t(get32(in, at)) << 32) | get32(in, at + 4); }

// Copies by length, so NUL bytes survive, as the PLAIN response needs, and the text outlives the
// frame it was decoded from.
std::string text_of(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

// "AMQP_CHANNEL_CLOSE_OK_METHOD" -> "channel.close-ok"
std::string method_name(amqp_method_number_t id) {
  std::string name = amqp_method_name(id);
  // Cuts the 5 characters of "AMQP_" and the 7 of "_METHOD"; of the 28 in the example, 16 remain:
  // "CHANNEL_CLOSE_OK".
  name = name.substr(5, name.size() - 5 - 7);
  bool first = true;
  for (char& c : name) {
    if (c == '_') {
      // The first underscore separates class from method and becomes a dot; later ones lie within
      // the method's name and become hyphens.
      c = first ? '.' : '-';
      first = false;
    } else {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

// Lends the string's memory without copying, so the string must outlive every use of the result.
// That is why callers keep their texts in named variables until the frame is encoded.
amqp_bytes_t bytes_of(const std::string& text) {
  amqp_bytes_t bytes;
  bytes.len = text.size();
  bytes.bytes = const_cast<char*>(text.data());
  return bytes;
}

// Builds type, channel, payload size, method id, arguments and end octet. amqp_encode_method
// returns the length of the arguments alone, so the 4 octets of the id are added: a close-ok
// without arguments has payload size 4 and makes a frame of 12 octets.
std::string method_frame(uint16_t channel, amqp_method_number_t id, void* arguments) {
  std::string encoded(65536, '\0');
  amqp_bytes_t space{encoded.size(), encoded.data()};
  int size = amqp_encode_method(id, arguments, space);
  if (size < 0) throw std::runtime_error("cannot encode a method");
  std::string frame;
  frame.push_back(static_cast<char>(AMQP_FRAME_METHOD));
  put16(frame, channel);
  put32(frame, static_cast<uint32_t>(size + 4));
  put32(frame, id);
  frame.append(encoded.data(), static_cast<std::size_t>(size));
  frame.push_back(static_cast<char>(AMQP_FRAME_END));
  return frame;
}

class Peer {
public:
  Peer(int fd, const Script& script, Seen& seen) : fd_(fd), script_(script), seen_(seen) {
    init_amqp_pool(&pool_, 4096);
  }
  ~Peer() { empty_amqp_pool(&pool_); }

  void run() {
    // The protocol header is not a frame, so it has to be taken off the stream before the frame
    // loop starts.
    seen_.protocol_header = read_exactly(8);
    if (script_.fault == Fault::silent_from_start) {
      drain();
      return;
    }
    amqp_connection_start_t start{};
    start.version_major = 0;
    start.version_minor = 9;
    start.server_properties = amqp_empty_table;
    start.mechanisms = bytes_of(script_.mechanisms);
    std::string locales = "en_US";
    start.locales = bytes_of(locales);
    send(method_frame(0, AMQP_CONNECTION_START_METHOD, &start));
    while (serve_one_frame()) {
    }
  }

private:
  // Reads and answers one frame; false once the client has closed its side.
  bool serve_one_frame() {
    // A frame's head is 1 octet of type, 2 of channel and 4 of payload size. Fewer than 7 octets
    // mean that the connection has ended.
    std::string head = read_exactly(7);
    if (head.size() < 7) return false;
    uint8_t type = uint8_t(head[0]);
    uint16_t channel = uint16_t((uint8_t(head[1]) << 8) | uint8_t(head[2]));
    std::string payload = read_exactly(get32(head, 3));
    std::string end = read_exactly(1);
    // Also catches a connection that ends inside a payload, since no end octet can be read then.
    if (end.size() != 1 || uint8_t(end[0]) != AMQP_FRAME_END) throw std::runtime_error("a frame without its end octet");
    // Frees what was decoded from the previous frame. Nothing decoded may be kept beyond one call,
    // which is why answers copy texts into Seen.
    recycle_amqp_pool(&pool_);
    if (type == AMQP_FRAME_HEARTBEAT) return true;
    if (type == AMQP_FRAME_HEADER) {
      // The header's payload holds class id (2 octets), weight (2) and body size (8), so the size
      // starts at offset 4 and the properties at 12. The class id tells the codec which set of
      // properties to decode.
      seen_.header_body_size = get64(payload, 4);
      void* decoded = nullptr;
      amqp_bytes_t rest{payload.size() - 12, payload.data() + 12};
      if (amqp_decode_properties(uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1])), &pool_, rest, &decoded) < 0) {
        throw std::runtime_error("cannot decode a content header");
      }
      auto* properties = static_cast<amqp_basic_properties_t*>(decoded);
      seen_.property_flags = properties->_flags;
      if (properties->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) seen_.content_type = text_of(properties->content_type);
      seen_.methods.push_back("(content header)");
      return true;
    }
    if (type == AMQP_FRAME_BODY) {
      // The sizes are kept apart from the joined body so that a test can check how it was split.
      seen_.body_frames.push_back(payload.size());
      seen_.body += payload;
      return true;
    }
    if (type != AMQP_FRAME_METHOD) throw std::runtime_error("a frame of unknown type");

    // The id packs the class into the upper 16 bits and the method into the lower: queue.declare,
    // class 50 and method 10, is 0x0032000A.
    amqp_method_number_t id = get32(payload, 0);
    void* decoded = nullptr;
    if (amqp_decode_method(id, &pool_, amqp_bytes_t{payload.size() - 4, payload.data() + 4}, &decoded) < 0) {
      throw std::runtime_error("cannot decode a method");
    }
    // Recorded before it is answered, so a method the script refuses or ignores is listed too.
    seen_.methods.push_back(method_name(id) + "@" + std::to_string(channel));
    answer(id, channel, decoded);
    return true;
  }

  void answer(amqp_method_number_t id, uint16_t channel, void* decoded) {
    switch (id) {
      case AMQP_CONNECTION_START_OK_METHOD: {
        auto* m = static_cast<amqp_connection_start_ok_t*>(decoded);
        record_properties(m->client_properties);
        seen_.mechanism = text_of(m->mechanism);
        seen_.response = text_of(m->response);
        seen_.locale = text_of(m->locale);
        amqp_connection_tune_t tune{script_.channel_max, script_.frame_max, script_.heartbeat};
        send(method_frame(0, AMQP_CONNECTION_TUNE_METHOD, &tune));
        return;
      }
      case AMQP_CONNECTION_TUNE_OK_METHOD: {
        auto* m = static_cast<amqp_connection_tune_ok_t*>(decoded);
        seen_.tune_channel_max = m->channel_max;
        seen_.tune_frame_max = m->frame_max;
        seen_.tune_heartbeat = m->heartbeat;
        return;
      }
      case AMQP_CONNECTION_OPEN_METHOD: {
        seen_.vhost = text_of(static_cast<amqp_connection_open_t*>(decoded)->virtual_host);
        if (script_.fault == Fault::close_connection_on_open) {
          send_connection_close(530, "NOT_ALLOWED - vhost " + seen_.vhost + " not found", 10, 40);
          return;
        }
        amqp_connection_open_ok_t ok{amqp_empty_bytes};
        send(method_frame(0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok));
        return;
      }
      case AMQP_CHANNEL_OPEN_METHOD: {
        if (script_.fault == Fault::silent_on_channel_open) return;
        if (script_.fault == Fault::close_connection_on_channel_open) {
          send_connection_close(504, "CHANNEL_ERROR - second 'channel.open' seen", 20, 10);
          return;
        }
        amqp_channel_open_ok_t ok{amqp_empty_bytes};
        send(method_frame(channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ok));
        return;
      }
      case AMQP_QUEUE_DECLARE_METHOD: {
        auto* m = static_cast<amqp_queue_declare_t*>(decoded);
        seen_.declared_queue = text_of(m->queue);
        seen_.passive = m->passive;
        seen_.durable = m->durable;
        seen_.exclusive = m->exclusive;
        seen_.auto_delete = m->auto_delete;
        seen_.nowait = m->nowait;
        seen_.declare_arguments = m->arguments.num_entries;
        std::string refusal = "PRECONDITION_FAILED - inequivalent arg 'durable' for queue '" + seen_.declared_queue +
                              "' in vhost '/': received 'false' but current is 'true'";
        if (script_.fault == Fault::close_channel_on_declare) {
          send_channel_close(channel, refusal);
          return;
        }
        std::string name = script_.declared_name.empty() ? seen_.declared_queue : script_.declared_name;
        amqp_queue_declare_ok_t ok{bytes_of(name), 0, 0};
        std::string frames = method_frame(channel, AMQP_QUEUE_DECLARE_OK_METHOD, &ok);
        if (script_.fault == Fault::close_channel_after_declare_ok) {
          amqp_channel_close_t close{406, bytes_of(refusal), 50, 10};
          frames += method_frame(channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
        }
        if (script_.fault == Fault::blocked_after_declare_ok) frames += blocked_frame();
        send(frames);
        return;
      }
      case AMQP_BASIC_PUBLISH_METHOD: {
        auto* m = static_cast<amqp_basic_publish_t*>(decoded);
        seen_.exchange = text_of(m->exchange);
        seen_.routing_key = text_of(m->routing_key);
        seen_.mandatory = m->mandatory;
        seen_.immediate = m->immediate;
        if (script_.fault == Fault::blocked_on_publish) send(blocked_frame());
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(decoded);
        seen_.closes.push_back({channel, m->reply_code, text_of(m->reply_text), m->class_id, m->method_id});
        if (script_.fault == Fault::blocked_after_declare_ok || script_.fault == Fault::blocked_on_publish ||
            script_.fault == Fault::silent_after_publish) {
          return;
        }
        if (script_.fault == Fault::close_connection_after_publish) {
          send_connection_close(320, "CONNECTION_FORCED - broker forced connection closure with reason 'shutdown'", 0, 0);
          return;
        }
        amqp_channel_close_ok_t ok{};
        send(method_frame(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(decoded);
        seen_.closes.push_back({channel, m->reply_code, text_of(m->reply_text), m->class_id, m->method_id});
        amqp_connection_close_ok_t ok{};
        send(method_frame(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok));
        return;
      }
      default:
        return;  // the oks of the closes the peer sent, and anything else: recorded only
    }
  }

  void send_connection_close(uint16_t code, const std::string& text, uint16_t class_id, uint16_t method_id) {
    amqp_connection_close_t close{code, bytes_of(text), class_id, method_id};
    send(method_frame(0, AMQP_CONNECTION_CLOSE_METHOD, &close));
  }
  static std::string blocked_frame() {
    std::string reason = "low on memory";
    amqp_connection_blocked_t blocked{bytes_of(reason)};
    return method_frame(0, AMQP_CONNECTION_BLOCKED_METHOD, &blocked);
  }
  void send_channel_close(uint16_t channel, const std::string& text) {
    amqp_channel_close_t close{406, bytes_of(text), 50, 10};
    send(method_frame(channel, AMQP_CHANNEL_CLOSE_METHOD, &close));
  }

  // Values of unexpected kinds are stored as their kind number, so a wrong type shows up in the
  // test's output instead of being dropped. Only a nested table's entries go to capabilities.
  void record_properties(const amqp_table_t& table) {
    for (int i = 0; i < table.num_entries; ++i) {
      const amqp_table_entry_t& entry = table.entries[i];
      std::string key = text_of(entry.key);
      if (entry.value.kind == AMQP_FIELD_KIND_UTF8 || entry.value.kind == AMQP_FIELD_KIND_BYTES) {
        seen_.client_properties[key] = text_of(entry.value.value.bytes);
      } else if (entry.value.kind == AMQP_FIELD_KIND_TABLE) {
        seen_.client_properties[key] = "(table)";
        const amqp_table_t& inner = entry.value.value.table;
        for (int j = 0; j < inner.num_entries; ++j) {
          const amqp_table_entry_t& flag = inner.entries[j];
          seen_.capabilities[text_of(flag.key)] =
              flag.value.kind == AMQP_FIELD_KIND_BOOLEAN ? (flag.value.value.boolean ? "true" : "false")
                                                          : "(kind " + std::to_string(flag.value.kind) + ")";
        }
      } else {
        seen_.client_properties[key] = "(kind " + std::to_string(entry.value.kind) + ")";
      }
    }
  }

  // Returns fewer octets than asked for if the connection ends first, so callers check the size. A
  // receive time-out throws instead and ends up as Seen's problem.
  std::string read_exactly(std::size_t size) {
    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::recv(fd_, data.data() + got, size - got, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw std::runtime_error("the client went silent");
        break;  // reset by the client: as good as closed
      }
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
  }

  // Keeps the socket open without answering until the client closes it, an error occurs or the
  // receive time-out passes; none of these is reported as a problem.
  void drain() {
    char buffer[4096];
    while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
  }

  void send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has
      // already left from killing the test process with SIGPIPE.
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client is gone; what it sent is recorded already
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  const Script& script_;
  Seen& seen_;
  amqp_pool_t pool_;
};

}  // namespace

// The socket is listening before the constructor returns, so a client may connect at once; the
// kernel queues it until the thread accepts. Port 0 lets the kernel pick a free port, which keeps
// parallel tests apart.
ScriptedBroker::ScriptedBroker(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, once listener_ is ready for serve to use.
  thread_ = std::thread([this] { serve(); });
}

// Joins before closing the listener, because serve may still be polling it. If no client ever
// came, this can wait the full 20 s.
ScriptedBroker::~ScriptedBroker() {
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void ScriptedBroker::serve() {
  pollfd waiting{listener_, POLLIN, 0};
  if (::poll(&waiting, 1, kPeerPatienceMs) != 1) {
    seen_.problem = "no client came";
    return;
  }
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    seen_.problem = "accept failed";
    return;
  }
  timeval patience{kPeerPatienceMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // An exception leaving the thread's function would terminate the whole process, so it is turned
  // into text for the test to check.
  try {
    Peer(fd, script_, seen_).run();
  } catch (const std::exception& error) {
    seen_.problem = error.what();
  }
  ::close(fd);
}

// Blocks until the client's connection has ended. A second call returns at once, and the reference
// stays valid as long as this ScriptedBroker does.
const Seen& ScriptedBroker::finish() {
  if (thread_.joinable()) thread_.join();
  return seen_;
}

}  // namespace selatan::amqp::testing
