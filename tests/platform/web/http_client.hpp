// A plain-socket HTTP/1.1 client for the web layer's tests: sends exact bytes and reads replies framed by
// Content-Length, so that malformed, oversized, pipelined and kept-alive requests can be written by hand.
// Every read gives up after a guard time, so a server that never answers fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selatan::web::test {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The first value of a header (any letter case); empty text when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  int count(std::string_view name) const;
};

// What a connection shows when read: a reply, the peer's close, or nothing within the guard time.
enum class PeerState { Open, Closed, Silent };

class Connection {
 public:
  // Connects to 127.0.0.1 (or ::1) at the port. receive_buffer, when not 0, is the socket's receive buffer: small,
  // the server's writes wait on this client's reading.
  explicit Connection(uint16_t port, std::chrono::milliseconds guard = std::chrono::seconds(10), bool ipv6 = false,
                      int receive_buffer = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the bytes could not all be sent (the server closed the connection).
  bool send(std::string_view bytes);
  // Ends the sending side: the server reads the end of the stream.
  void shutdown_send();
  // Closes the connection, as a client that leaves.
  void close();
  // Reads up to `bytes` raw bytes in pieces of at most `piece`, pausing after each; gives how many came before
  // the connection closed or the guard time passed.
  std::size_t read_paced(std::size_t bytes, std::size_t piece, std::chrono::milliseconds pause);
  // The next final reply (interim 1xx replies are skipped and counted); nothing when the connection closed or
  // the guard time passed first. `head`: the reply to a HEAD request, which has no body.
  std::optional<HttpReply> read_reply(bool head = false);
  // Waits up to the guard time: Closed when the server closed the connection (end of stream or reset), Open
  // when more bytes arrived, Silent when nothing happened.
  PeerState wait_for_close();

  // Every byte until the server closes the connection (or the guard time passes), unread ones first.
  std::string read_to_close();
  // Whether bytes (or the close) are there to be read, without waiting: a reply can be read at once.
  bool readable();

  int interim_replies() const { return interim_; }
  int descriptor() const { return fd_; }
  // The chunks of chunked replies read so far, the last (empty) one of each included.
  int chunks_read() const { return chunks_; }

 private:
  bool fill();  // reads more bytes into buffer_; false on close or guard time
  bool read_chunks(std::string& body);  // a chunked body, decoded
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
  int interim_ = 0;
  int chunks_ = 0;
};

// The text of a request: request line, Host, the given header lines, Content-Length when a body is given.
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::optional<std::string_view> body = std::nullopt);

// One request on a fresh connection.
std::optional<HttpReply> request(uint16_t port, std::string_view method, std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                                 std::optional<std::string_view> body = std::nullopt);

}  // namespace selatan::web::test
