// A bare HTTP/1.1 GET over loopback: connect, send, read the header section, then the body by Content-Length, or
// to the close and then unchunked when it came chunked.
#include "konsumen_http_get.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace selatan::bench {
namespace {

// Closes the descriptor on every way out of http_get, including each throw. A copy would close it
// twice, so there must be one owner.
struct Socket {
  int fd;
  ~Socket() { ::close(fd); }
};

// errno is turned into text while the exception is being built, before unwinding runs the Socket
// destructor, whose close could change it.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// The value of Content-Length in the header section, or -1 when there is none.
long long content_length(const std::string& headers) {
  std::size_t pos = 0;
  while ((pos = headers.find("\r\n", pos)) != std::string::npos) {
    // Steps to the start of the next line, so the status line itself is never tested. Names are
    // compared without regard to case, and atoll skips the space after the colon and stops at the
    // line's end.
    pos += 2;
    static const char name[] = "content-length:";
    if (strncasecmp(headers.c_str() + pos, name, sizeof name - 1) == 0)
      return std::atoll(headers.c_str() + pos + sizeof name - 1);
  }
  return -1;
}

bool chunked(const std::string& headers) {
  std::size_t pos = 0;
  while ((pos = headers.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    // The match needs exactly one space after the colon and "chunked" as the first coding named.
    static const char name[] = "transfer-encoding: chunked";
    if (strncasecmp(headers.c_str() + pos, name, sizeof name - 1) == 0) return true;
  }
  return false;
}

// Takes a chunked body out of its framing as its bytes come.
class Unchunker {
 public:
  explicit Unchunker(std::string& body) : body_(body) {}
  // All progress is kept in the fields, so the input may be cut at any byte between calls. For
  // "5\r\nhello\r\n0\r\n\r\n" the size line sets left_ to 5, "hello" is appended, two bytes are
  // skipped, and the size 0 sets done_.
  void feed(const char* p, std::size_t n) {
    while (n > 0 && !done_) {
      if (left_ > 0) {  // the chunk's bytes
        const std::size_t take = std::min<std::size_t>(left_, n);
        body_.append(p, take);
        left_ -= take, p += take, n -= take;
        if (left_ == 0) skip_ = 2;  // its CRLF
        continue;
      }
      if (skip_ > 0) {
        --skip_, ++p, --n;
        continue;
      }
      const char c = *p++;  // the size line
      --n;
      if (c == '\n') {
        // Sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at a semicolon, which
        // leaves out any chunk extension.
        const std::size_t size = std::strtoull(line_.c_str(), nullptr, 16);
        line_.clear();
        if (size == 0) done_ = true;
        left_ = size;
      } else if (c != '\r') {
        line_ += c;
      }
    }
  }
  bool done() const { return done_; }

 private:
  std::string& body_;
  std::string line_;
  // Bytes of the current chunk still to come. When this and skip_ are both 0, the next byte
  // belongs to a size line.
  std::size_t left_ = 0;
  int skip_ = 0;
  bool done_ = false;
};

}  // namespace

HttpReply http_get(std::uint16_t port, const std::string& target, std::size_t expected_body) {
  Socket s{::socket(AF_INET, SOCK_STREAM, 0)};
  if (s.fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  // send may accept only part of the request, so the rest is offered again. MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a signal that would end the benchmark.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) fail("send");
    sent += static_cast<std::size_t>(n);
  }

  HttpReply reply;
  reply.body.reserve(expected_body);
  std::string head;  // bytes until the end of the header section
  bool in_body = false;
  long long length = -1;
  Unchunker chunks(reply.body);
  bool is_chunked = false;
  char buffer[1 << 16];
  for (;;) {
    // Tested before each recv, so a complete body ends the loop without waiting for the server to
    // close, and a Content-Length of 0 needs no further read.
    if (in_body && length >= 0 && reply.body.size() >= static_cast<std::size_t>(length)) break;
    if (is_chunked && chunks.done()) break;
    ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
    if (n < 0) fail("recv");
    if (n == 0) break;
    // head is empty only before the first bytes arrive, so the time is taken once.
    if (head.empty() && !in_body) reply.first_byte = std::chrono::steady_clock::now();
    if (in_body) {
      if (is_chunked) chunks.feed(buffer, static_cast<std::size_t>(n));
      else reply.body.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    head.append(buffer, static_cast<std::size_t>(n));
    // Searches everything gathered so far, which finds the blank line even when it is split
    // between two reads.
    std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    reply.headers = head.substr(0, end);
    length = content_length(reply.headers);
    is_chunked = chunked(reply.headers);
    // The test also keeps the -1 for a missing length from becoming a huge unsigned reservation.
    if (length > 0) reply.body.reserve(static_cast<std::size_t>(length));
    // The read that completes the headers may already hold body bytes. With the separator at 100,
    // the body starts at 104.
    if (is_chunked) chunks.feed(head.data() + end + 4, head.size() - end - 4);
    else reply.body.append(head, end + 4);
  }
  if (!in_body || reply.headers.compare(0, 5, "HTTP/") != 0)
    throw std::runtime_error("no HTTP reply from port " + std::to_string(port));
  // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops after 200.
  reply.status = std::atoi(reply.headers.c_str() + reply.headers.find(' ') + 1);
  // Catches a connection closed early as well as surplus bytes, since the loop stops at or beyond
  // the length.
  if (length >= 0 && reply.body.size() != static_cast<std::size_t>(length))
    throw std::runtime_error("the reply's body is not as long as its Content-Length");
  if (is_chunked && !chunks.done()) throw std::runtime_error("the chunked body ended before its last chunk");
  return reply;
}

}  // namespace selatan::bench
