// The plain-socket HTTP client of the web layer's tests.
#include "platform/web/http_client.hpp"

#include <charconv>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/text/ascii_case.hpp"
#include "platform/text/trim.hpp"

namespace selatan::web::test {
namespace {

// Optional white space around a field value: spaces and tabs.
std::string_view trim(std::string_view s) { return text::trim(s, " \t"); }

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::ascii_iequals(n, name)) return v;
  }
  return {};
}

bool HttpReply::has(std::string_view name) const { return count(name) > 0; }

// Repeated header lines stay separate entries in `headers`, so two X-Custom lines count as 2 here,
// while header() gives only the first.
int HttpReply::count(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers) n += text::ascii_iequals(h.first, name) ? 1 : 0;
  return n;
}

Connection::Connection(uint16_t port, std::chrono::milliseconds guard, bool ipv6, int receive_buffer) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
  // Set before connect(), because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval tv{};
  // The guard is split into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
  // 500000 us.
  tv.tv_sec = static_cast<time_t>(guard.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((guard.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  int rc = ipv6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                : ::connect(fd_, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  // A constructor that throws never has its destructor run, so the socket is closed here. errno is
  // saved first, since close() may overwrite it.
  if (rc != 0) {
    const int cause = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(cause));
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, so the loop goes on with what is left.
    // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only the sending half ends; replies can still be read afterwards.
void Connection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 the destructor does not close the descriptor a second time, and closed_ keeps fill()
  // from reading it. Bytes already in buffer_ stay there.
  fd_ = -1;
  closed_ = true;
}

// Reads straight from the socket and drops the bytes: what fill() has already put in buffer_ is
// neither counted nor touched. With 10 bytes in pieces of 4, full reads take 4, 4 and 2.
std::size_t Connection::read_paced(std::size_t bytes, std::size_t piece, std::chrono::milliseconds pause) {
  std::vector<char> chunk(piece);
  std::size_t got = 0;
  while (got < bytes && !closed_) {
    const ssize_t n = ::recv(fd_, chunk.data(), std::min(piece, bytes - got), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(pause);
  }
  return got;
}

bool Connection::fill() {
  if (closed_) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    // Only the end of the stream or a reset marks the connection closed. A guard time that runs
    // out leaves closed_ false, which is how wait_for_close() tells Silent from Closed.
    if (n == 0 || errno == ECONNRESET) closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Works on buffer_, which may hold several pipelined replies at once: it takes one reply off the
// front and leaves the rest for the next call.
std::optional<HttpReply> Connection::read_reply(bool head) {
  while (true) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    // A view into buffer_, valid only until the erase below; the header fields are therefore
    // copied into strings.
    std::string_view head_text(buffer_.data(), end);
    HttpReply reply;
    auto line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    // 12 characters are the shortest usable line, as in "HTTP/1.1 200": the status code stands at
    // offsets 9 to 11.
    if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return std::nullopt;
    reply.status = std::stoi(std::string(status_line.substr(9, 3)));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
      }
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 2);
    }
    buffer_.erase(0, end + 4);
    // An interim reply has no body, so the next head begins right after its blank line.
    if (reply.status < 200) {
      ++interim_;
      continue;
    }
    if (!head && reply.header("Transfer-Encoding") == "chunked") {
      if (!read_chunks(reply.body)) return std::nullopt;
      return reply;
    }
    // Without Content-Length the body is taken as empty, not read until the close. For HEAD the
    // header may name a length, but no body bytes follow.
    std::size_t length = 0;
    if (!head && reply.has("Content-Length")) length = std::stoul(reply.header("Content-Length"));
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }
}

// Each chunk: its size in hexadecimal, CRLF, its bytes, CRLF; the last has size 0 and ends after an empty
// trailer section. False when the connection ends first or the framing is broken.
bool Connection::read_chunks(std::string& body) {
  while (true) {
    std::size_t eol;
    while ((eol = buffer_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::size_t size = 0;
    const auto parsed = std::from_chars(buffer_.data(), buffer_.data() + eol, size, 16);
    // The number must fill the whole line: "1a" gives 26, while an empty line or "1a;x" is
    // refused.
    if (parsed.ec != std::errc() || parsed.ptr != buffer_.data() + eol) return false;
    buffer_.erase(0, eol + 2);
    ++chunks_;
    if (size == 0) {
      while (buffer_.size() < 2) {
        if (!fill()) return false;
      }
      if (buffer_.compare(0, 2, "\r\n") != 0) return false;  // no trailers are sent
      buffer_.erase(0, 2);
      return true;
    }
    // The two extra bytes are the CRLF after the chunk's data.
    while (buffer_.size() < size + 2) {
      if (!fill()) return false;
    }
    if (buffer_.compare(size, 2, "\r\n") != 0) return false;
    body.append(buffer_, 0, size);
    buffer_.erase(0, size + 2);
  }
}

std::string Connection::read_to_close() {
  while (fill()) {
  }
  return std::exchange(buffer_, std::string());
}

PeerState Connection::wait_for_close() {
  // Bytes left unread count as Open without touching the socket, so read the expected replies
  // before asking.
  if (!buffer_.empty()) return PeerState::Open;
  if (fill()) return PeerState::Open;
  return closed_ ? PeerState::Closed : PeerState::Silent;
}

bool Connection::readable() {
  if (!buffer_.empty() || closed_) return true;
  pollfd ready{fd_, POLLIN, 0};
  // A timeout of 0 makes poll() return at once; the peer's close also counts as readable.
  return ::poll(&ready, 1, 0) > 0;
}

std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::optional<std::string_view> body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // An empty body still gets "Content-Length: 0"; only a missing one leaves the line out.
  if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return text;
}

std::optional<HttpReply> request(uint16_t port, std::string_view method, std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::optional<std::string_view> body) {
  // A failed connect throws, while a failed send or read gives nothing. The connection closes on
  // return.
  Connection c(port);
  if (!c.send(request_text(method, target, headers, body))) return std::nullopt;
  return c.read_reply(method == "HEAD");
}

}  // namespace selatan::web::test
