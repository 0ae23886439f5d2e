// The service's entry: settings, records, the web application and its routes, the start-up wiring, the API
// listener, then the nightly schedule until a stop signal.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/GetData.hpp"
#include "app/StopSignal.hpp"
#include "connects/Connection.hpp"
#include "controllers/KonsumensMessages.hpp"
#include "models/registry.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/database.hpp"
#include "platform/web/server.hpp"
#include "routers/routes.hpp"

namespace {

// Workers each take a malloc arena of their own by default; a listing's or an export's memory then stays in
// whichever arena served it. A few shared arenas keep the resident size close to what requests use. Blocks up to
// 32 MiB (a listing's reply, its records) come from the arenas, and up to 32 MiB of freed space stays there for
// the next request instead of going back to the system and being faulted in afresh, page by page.
void tune_malloc() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

// Each kept-alive client holds a descriptor: allow as many as the host lets this process have.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

[[noreturn]] void stop_start_up(const std::string& message) {
  selatan::log::err(message + "\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace selatan;
  app::block_stop_signals();
  raise_descriptor_limit();
  tune_malloc();
  std::vector<std::string> args(argv, argv + argc);

  connects::Settings settings;
  try {
    settings = connects::Settings::from_environment();
  } catch (const std::runtime_error& e) {  // a missing or unusable setting
    stop_start_up(e.what());
  }

  models::register_all();
  controllers::SetBroker(settings.broker);
  std::optional<web::App> api;
  try {
    api.emplace(web::load_config());
    routers::register_routes(api->router());
  } catch (const std::runtime_error& e) {  // an unreadable configuration file, a route the router refuses
    stop_start_up(std::string("selatan: ") + e.what());
  }
  connects::Connects(settings, args, *api);

  // Actions block on the database, so there are as many workers as pooled connections.
  std::optional<web::Server> server;
  if (settings.http_addr != "off") {
    server.emplace(*api, web::ServerOptions{.address = settings.http_addr,
                                            .workers = orm::default_pool_size,
                                            .header_timeout = settings.http_header_timeout,
                                            .max_connections = settings.http_max_connections});
    if (auto error = server->start(); !error.empty()) stop_start_up("selatan: cannot serve the API: " + error);
    const std::string& addr = settings.http_addr;
    log::info("http server Running on http://" + addr.substr(0, addr.rfind(':') + 1) + std::to_string(server->port()));
  }

  app::GetData(settings.notify_zone, settings.notify_schedule, settings.mail);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
