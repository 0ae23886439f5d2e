// The service's entry: settings, records, the start-up wiring, then the nightly schedule until a stop signal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/GetData.hpp"
#include "app/StopSignal.hpp"
#include "connects/Connection.hpp"
#include "models/registry.hpp"
#include "platform/log/lines.hpp"
#include "platform/settings/environment.hpp"

int main(int argc, char** argv) {
  using namespace selatan;
  app::block_stop_signals();
  std::vector<std::string> args(argv, argv + argc);

  connects::Settings settings;
  try {
    settings = connects::Settings::from_environment();
  } catch (const std::runtime_error& e) {  // a missing or unusable setting
    log::err(std::string(e.what()) + "\n");
    return 2;
  }

  models::register_all();
  connects::Connects(settings, args);

  app::GetData(settings.notify_zone, settings.notify_schedule, settings.mail);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
