// A TCP relay on loopback to the test cluster, for servers that stop answering. The first connection is always
// passed on. Later connections (cancel requests, a second look at the server) are passed on too, or, when the
// relay is made deaf, read and closed without a word to the server: a statement cancelled through it runs on.
// mute() drops what the server sends on the connections open so far, while what the client sends still reaches
// the server: the client hears nothing more of statements that run on and commit or fail on the server.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/asio/asio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace selatan::tests {

class Relay {
 public:
  using tcp = boost::asio::ip::tcp;
  enum class Later { passed, swallowed };

  Relay(boost::asio::any_io_executor executor, int server_port, Later later = Later::passed)
      : acceptor_(executor, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        server_(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(server_port)),
        later_(later) {
    boost::asio::co_spawn(executor, accept(), boost::asio::detached);
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  void mute() {
    for (auto& m : muted_) *m = true;
  }

  // Ends the relay and what it relays. The relay's coroutines touch nothing of it once their sockets close.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& s : open_) s->close(ignored);
  }

 private:
  boost::asio::awaitable<void> accept() {
    for (bool first = true;; first = false) {
      auto client = std::make_shared<tcp::socket>(acceptor_.get_executor());
      boost::system::error_code ec;
      co_await acceptor_.async_accept(*client, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      open_.push_back(client);
      auto ex = acceptor_.get_executor();
      if (first || later_ == Later::passed) boost::asio::co_spawn(ex, relay(client), boost::asio::detached);
      else boost::asio::co_spawn(ex, swallow(client), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> relay(std::shared_ptr<tcp::socket> client) {
    auto server = std::make_shared<tcp::socket>(acceptor_.get_executor());
    boost::system::error_code ec;
    co_await server->async_connect(server_, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    open_.push_back(server);
    auto muted = std::make_shared<bool>(false);
    muted_.push_back(muted);
    boost::asio::co_spawn(acceptor_.get_executor(), pump(client, server, std::make_shared<bool>(false)),
                          boost::asio::detached);
    co_await pump(server, client, muted);
  }

  static boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                           std::shared_ptr<bool> muted) {
    std::array<char, 8192> buffer;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await from->async_read_some(boost::asio::buffer(buffer),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      if (*muted) continue;
      co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A cancel request is 16 bytes; the client waits for the connection's end.
  static boost::asio::awaitable<void> swallow(std::shared_ptr<tcp::socket> client) {
    std::array<char, 16> request;
    boost::system::error_code ec;
    co_await boost::asio::async_read(*client, boost::asio::buffer(request),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    client->close(ec);
  }

  tcp::acceptor acceptor_;
  tcp::endpoint server_;
  Later later_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::vector<std::shared_ptr<bool>> muted_;
};

}  // namespace selatan::tests
