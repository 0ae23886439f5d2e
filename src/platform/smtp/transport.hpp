// One SMTP connection: plain TCP that STARTTLS can turn into TLS, reading replies and sending
// command bytes, every step bounded by the relay's timeout. Used only inside this layer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/asio/asio.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/smtp/reply.hpp"

namespace selatan::smtp {

// Every method throws DialogueEnded with the text to report. Once the connection itself has failed
// (timed out, closed, line too long), every later step fails with that same text; a reply that
// was read whole but is malformed fails only its own step. The timeout bounds each write and each whole reply.
class Transport {
 public:
  explicit Transport(std::chrono::seconds timeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void connect(const std::string& host, const std::string& port);
  // Sends the TLS handshake as client: server name `host`, certificate verified for `host`
  // against the default trusted roots (SSL_CERT_FILE / SSL_CERT_DIR apply).
  void start_tls(const std::string& host);
  bool encrypted() const { return tls_ != nullptr; }

  void send(std::string_view bytes);
  void send_line(std::string_view line);
  Reply read_reply();
  void close() noexcept;

 private:
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket&>;

  // Runs the io_context until the started operation completes or the timeout passes; on a
  // timeout closes the socket, lets the cancelled operation finish, and returns false.
  bool finish_in_time();
  bool finish_by(std::chrono::steady_clock::time_point deadline);
  // `passing`: a fault of the connection that a later try may not meet (DialogueEnded::passing).
  [[noreturn]] void fail(const std::string& text, bool passing = true);
  void check_usable() const;
  std::string read_line(std::chrono::steady_clock::time_point deadline);

  std::chrono::seconds timeout_;
  std::string peer_;
  // The calling thread's own event loop, kept between mails: a run sends its mails one after another, and a loop
  // per mail would cost three descriptors and their system calls each time.
  boost::asio::io_context& io_;
  Socket socket_;
  std::unique_ptr<boost::asio::ssl::context> tls_context_;
  std::unique_ptr<TlsStream> tls_;
  std::string buffer_;
  std::optional<std::string> broken_;
  bool broken_passing_ = true;
};

}  // namespace selatan::smtp
