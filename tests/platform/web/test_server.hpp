// A web app served on a free loopback port for the length of a test.
#pragma once

#include <memory>

#include "platform/web/app.hpp"
#include "platform/web/server.hpp"

namespace selatan::web::test {

struct ServedApp {
  ~ServedApp() {
    if (server) server->stop();
  }

  // Serves `app` on 127.0.0.1 at a port the system picks; throws when the server cannot start.
  void start(ServerOptions options = {});
  uint16_t port() const { return server->port(); }

  App app;
  std::unique_ptr<Server> server;
};

}  // namespace selatan::web::test
