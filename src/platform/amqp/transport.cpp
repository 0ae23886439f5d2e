// The transport of a connection: TCP to the broker within the connect limit (our own non-blocking
// connect, so that a refusal is told as such), or TLS for amqps through rabbitmq-c's TLS socket.
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/amqp/connection.hpp"
#include "platform/amqp/status_text.hpp"

namespace selatan::amqp::detail {
namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

// Connects to each address of the host in turn, all within one deadline. The socket stays
// non-blocking: rabbitmq-c waits on it with poll and its own deadlines.
Outcome connect_tcp(const Uri& uri, const std::string& endpoint, std::chrono::milliseconds limit, int& socket_out) {
  Deadline deadline(limit);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string service = std::to_string(uri.port);
  int resolved = getaddrinfo(uri.host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    return fail("cannot resolve the broker's host " + uri.host + ": " + gai_strerror(resolved));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  std::string last_error = "no address";
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
      last_error = error_text(errno);
      continue;
    }
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
      socket_out = fd;
      return {};
    }
    int error = errno;
    while (error == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      int ready = ::poll(&waiting, 1, static_cast<int>(deadline.left().count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        ::close(fd);
        return fail("cannot connect to the broker at " + endpoint + ": no TCP connection within " + span_text(limit));
      }
      if (ready < 0) {
        error = errno;
        break;
      }
      socklen_t size = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error == 0) {
        socket_out = fd;
        return {};
      }
    }
    last_error = error_text(error);
    ::close(fd);
  }
  return fail("cannot connect to the broker at " + endpoint + ": " + last_error);
}

}  // namespace

Outcome Connection::connect_transport(const Uri& uri, const Limits& limits) {
  if (uri.tls) {
    amqp_socket_t* socket = amqp_ssl_socket_new(state_);
    if (socket == nullptr) return fail("cannot create a TLS socket");
    // The broker's certificate is checked against the system's roots and the host name.
    if (auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket))) {
      (void)SSL_CTX_set_default_verify_paths(context);
    }
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    timeval limit = to_timeval(limits.connect);
    int status = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &limit);
    if (status != AMQP_STATUS_OK) {
      return fail("cannot connect to the broker at " + endpoint_ + " over TLS: " + status_text(status));
    }
    return {};
  }

  int fd = -1;
  if (auto step = connect_tcp(uri, endpoint_, limits.connect, fd); !step) return step;
  amqp_socket_t* socket = amqp_tcp_socket_new(state_);
  if (socket == nullptr) {
    ::close(fd);
    return fail("cannot create a TCP socket");
  }
  amqp_tcp_socket_set_sockfd(socket, fd);
  return {};
}

}  // namespace selatan::amqp::detail
