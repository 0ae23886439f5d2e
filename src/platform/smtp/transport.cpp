// The connection under a delivery: resolve, connect, STARTTLS handshake, line reads and
// writes, each run on a private io_context with a deadline.
#include "platform/smtp/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/smtp/dialogue_ended.hpp"
#include "platform/text/control.hpp"

namespace selatan::smtp {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

// RFC 5321 limits a reply line to 512 bytes; this leaves room for lax relays.
constexpr std::size_t max_line_bytes = 8192;
constexpr std::size_t max_reply_lines = 1000;
constexpr std::size_t max_shown_bytes = 120;

std::string address_text(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// A reply line as shown in an error: control bytes as "?", long lines cut.
std::string shown(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, max_shown_bytes)) out += text::is_control(c) ? '?' : c;
  if (line.size() > max_shown_bytes) out += "...";
  return out;
}

// A peer can vanish in several ways, and each gets the same "connection closed" text.
// stream_truncated is a TLS stream cut off without its closing message.
bool is_closed_by_peer(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

namespace {

// One loop per thread, shared by the Transports constructed on it. Each keeps a reference to it,
// so none may outlive that thread.
asio::io_context& thread_loop() {
  thread_local asio::io_context loop;
  return loop;
}

}  // namespace

Transport::Transport(std::chrono::seconds timeout) : timeout_(timeout), io_(thread_loop()), socket_(io_) {}

Transport::~Transport() { close(); }

// Errors are dropped because shutdown fails on a socket that never connected or is already closed;
// this also makes a second call harmless.
void Transport::close() noexcept {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

bool Transport::finish_in_time() { return finish_by(std::chrono::steady_clock::now() + timeout_); }

// Runs the one operation its caller has just started and blocks until its handler has run or the
// deadline passes. False means the deadline came first and the socket is now closed.
bool Transport::finish_by(std::chrono::steady_clock::time_point deadline) {
  // A loop that ran out of work stays stopped, and running it again would return at once without
  // this restart.
  io_.restart();
  io_.run_until(deadline);
  // Stopped means no work is left, so the handler has run; a loop merely halted by the deadline is
  // not stopped.
  if (io_.stopped()) return true;
  error_code ignored;
  // Closing the socket aborts the pending operation, and the second run lets its handler finish.
  // The handlers write to the caller's locals by reference, so none may still be pending when the
  // caller's frame goes.
  socket_.close(ignored);
  io_.restart();
  io_.run();
  return false;
}

// Keeps the text and the passing flag before throwing, so that check_usable can repeat them if the
// dialogue tries another command.
void Transport::fail(const std::string& text, bool passing) {
  broken_ = text;
  broken_passing_ = passing;
  close();
  throw DialogueEnded(text, passing);
}

// When EHLO times out, for example, greet swallows that failure and tries HELO; this throws the
// original timeout again instead of an error about a closed socket.
void Transport::check_usable() const {
  if (broken_) throw DialogueEnded(*broken_, broken_passing_);
}

void Transport::connect(const std::string& host, const std::string& port) {
  peer_ = address_text(host, port);
  error_code ec;
  tcp::resolver::results_type endpoints;
  unsigned short number = 0;
  auto address = asio::ip::make_address(host, ec);
  bool numeric = !ec && !port.empty() && port.size() <= 5 &&
                 port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
  if (numeric) number = static_cast<unsigned short>(std::stoul(port));

  std::optional<tcp::endpoint> direct;
  if (numeric) {
    direct = tcp::endpoint(address, number);
  } else {
    tcp::resolver resolver(io_);
    error_code resolve_error = asio::error::would_block;
    resolver.async_resolve(host, port, [&](const error_code& e, tcp::resolver::results_type results) {
      resolve_error = e;
      endpoints = std::move(results);
    });
    io_.restart();
    io_.run_for(timeout_);
    // finish_by would only close the socket, so the lookup is cancelled and drained here, before
    // the locals its handler writes to go away.
    if (!io_.stopped()) {
      resolver.cancel();
      io_.restart();
      io_.run();
      fail("smtp: timed out looking up " + host);
    }
    if (resolve_error) fail("smtp: cannot look up " + peer_ + ": " + resolve_error.message());
  }

  error_code connect_error = asio::error::would_block;
  if (direct) {
    socket_.async_connect(*direct, [&](const error_code& e) { connect_error = e; });
  } else {
    // Tries the resolved endpoints in turn until one connects; a single timeout covers them all.
    asio::async_connect(socket_, endpoints, [&](const error_code& e, const tcp::endpoint&) { connect_error = e; });
  }
  if (!finish_in_time()) fail("smtp: timed out connecting to " + peer_);
  if (connect_error) fail("smtp: cannot connect to " + peer_ + ": " + connect_error.message());
  // Sends small commands without waiting to fill a packet. A failure here is ignored, since the
  // connection works without the option.
  socket_.set_option(tcp::no_delay(true), ec);
}

void Transport::start_tls(const std::string& host) {
  check_usable();
  // The context is configured before the stream is made, because an SSL object takes its settings
  // from the context at creation.
  tls_context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls_context_->native_handle(), TLS1_2_VERSION);
  error_code ec;
  tls_context_->set_default_verify_paths(ec);
  if (ec) fail("smtp: cannot load the trusted certificates: " + ec.message(), false);
  tls_context_->set_verify_mode(asio::ssl::verify_peer);

  auto stream = std::make_unique<TlsStream>(socket_, *tls_context_);
  SSL* ssl = stream->native_handle();
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
  // A certificate name such as "m*.example.com" no longer matches, while "*.example.com" still
  // does.
  X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  asio::ip::make_address(host, ec);
  if (ec) {
    // A name: sent as SNI and matched against the certificate's DNS names.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(verify, host.c_str(), host.size());
  } else {
    // An address literal: no SNI, matched against the certificate's IP addresses.
    X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str());
  }

  // Bytes the relay sent after its 220 belong to no one: the dialogue starts anew inside TLS.
  buffer_.clear();
  error_code handshake_error = asio::error::would_block;
  stream->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) { handshake_error = e; });
  if (!finish_in_time()) fail("smtp: timed out in the TLS handshake with " + host);
  if (handshake_error) {
    std::string text = "smtp: TLS handshake with " + host + " failed: ";
    // Tells a rejected certificate from other handshake faults. It is marked as not passing,
    // because a later try would meet the same certificate.
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      text += std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
      fail(text, false);
    } else if (is_closed_by_peer(handshake_error)) {
      text += "connection closed by the server";
    } else {
      text += handshake_error.message();
    }
    fail(text);
  }
  // Set only after a successful handshake; from here on send and read_line go through TLS.
  tls_ = std::move(stream);
}

// Asio does not copy the bytes, so they must stay valid until the write ends; finish_in_time
// ensures that by blocking.
void Transport::send(std::string_view bytes) {
  check_usable();
  error_code write_error = asio::error::would_block;
  auto done = [&](const error_code& e, std::size_t) { write_error = e; };
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), done);
  } else {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), done);
  }
  if (!finish_in_time()) fail("smtp: timed out sending to the server");
  if (is_closed_by_peer(write_error)) fail("smtp: connection closed by the server");
  if (write_error) fail("smtp: sending to the server failed: " + write_error.message());
}

void Transport::send_line(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 2);
  bytes.append(line);
  bytes.append("\r\n");
  send(bytes);
}

std::string Transport::read_line(std::chrono::steady_clock::time_point deadline) {
  check_usable();
  error_code read_error = asio::error::would_block;
  std::size_t length = 0;
  auto done = [&](const error_code& e, std::size_t n) {
    read_error = e;
    length = n;
  };
  // Bytes beyond the current line stay in buffer_ for the next call, as when pipelined replies
  // arrive together. A full buffer without a line feed gives not_found.
  auto buffer = asio::dynamic_buffer(buffer_, max_line_bytes);
  if (tls_) {
    asio::async_read_until(*tls_, buffer, '\n', done);
  } else {
    asio::async_read_until(socket_, buffer, '\n', done);
  }
  if (!finish_by(deadline)) fail("smtp: timed out waiting for the server reply");
  if (read_error == asio::error::not_found) fail("smtp: server reply line too long");
  if (is_closed_by_peer(read_error)) fail("smtp: connection closed by the server");
  if (read_error) fail("smtp: reading the server reply failed: " + read_error.message());
  // length counts the line feed and is at least 1 once the checks above pass. With "250-A\r\n250
  // B\r\n" buffered it is 7: the line becomes "250-A", and "250 B\r\n" stays.
  std::string line = buffer_.substr(0, length - 1);
  buffer_.erase(0, length);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Reply Transport::read_reply() {
  // The timeout bounds the whole reply, however many lines it has and however slowly they come.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  Reply reply;
  for (std::size_t count = 1;; ++count) {
    std::string line = read_line(deadline);
    auto parsed = parse_reply_line(line);
    // The line was read whole, so the connection stays usable (EHLO's failure leads to HELO).
    if (!parsed) throw DialogueEnded("smtp: malformed server reply: " + shown(line));
    if (count > 1 && parsed->code != reply.code) {
      throw DialogueEnded("smtp: malformed server reply: code changed within a reply: " + shown(line));
    }
    if (count > max_reply_lines) fail("smtp: server reply has too many lines");
    // "250-a" followed by "250 b" gives code 250 and the text "a\nb".
    if (count > 1) reply.text += '\n';
    reply.code = parsed->code;
    reply.text.append(parsed->text);
    if (!parsed->more) return reply;
  }
}

}  // namespace selatan::smtp
