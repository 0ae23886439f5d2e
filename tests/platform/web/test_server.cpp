// Serving a test app on loopback.
#include "platform/web/test_server.hpp"

#include <stdexcept>

namespace selatan::web::test {

void ServedApp::start(ServerOptions options) {
  options.address = "127.0.0.1:0";
  server = std::make_unique<Server>(app, options);
  if (auto started = server->start(); !started) throw std::runtime_error(started.error());
}

CorsOptions service_cors() {
  CorsOptions o;
  o.allow_origins = {"*"};
  o.allow_credentials = true;
  o.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  o.allow_headers = {"Origin", "Authorization", "Access-Control-Allow-Origin"};
  o.expose_headers = {"Content-Length", "Access-Control-Allow-Origin"};
  return o;
}

}  // namespace selatan::web::test
