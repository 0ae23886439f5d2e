// Serving a test app on loopback.
#include "platform/web/test_server.hpp"

#include <stdexcept>

namespace selatan::web::test {

void ServedApp::start(ServerOptions options) {
  options.address = "127.0.0.1:0";
  server = std::make_unique<Server>(app, options);
  if (auto started = server->start(); !started) throw std::runtime_error(started.error());
}

}  // namespace selatan::web::test
