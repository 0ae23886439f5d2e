// The service's entry: the process tuned for serving, the settings, the start-up chain (service/start_up.hpp),
// then the nightly greeting on its schedule until a stop signal.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/lines.hpp"
#include "platform/result/result.hpp"
#include "service/settings.hpp"
#include "service/start_up.hpp"
#include "service/stop_signal.hpp"

namespace {

// Each thread would take a malloc arena of its own by default; a few shared arenas keep the resident size close
// to what requests use. Blocks up to 32 MiB (a listing's reply, its records) come from the arenas, and up to
// 32 MiB of freed space stays there for the next request instead of going back to the system and being faulted
// in afresh, page by page (a listing's pages cost more to fault in than to fill).
void tune_malloc() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

// What the arenas keep after a burst of large replies goes back to the system every few seconds, so that the
// resident size returns to where it was once the burst is over.
void return_free_memory_periodically() {
  std::thread([] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      malloc_trim(0);
    }
  }).detach();
}

// Each kept-alive client holds a descriptor: allow as many as the host lets this process have.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A failed start-up step: its text on stderr (when it has one: some steps print their own), exit status 2.
int stop_start_up(const selatan::Failure& failure) {
  if (!failure.text.empty()) selatan::log::err(failure.text + "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace selatan;
  service::block_stop_signals();
  raise_descriptor_limit();
  tune_malloc();
  return_free_memory_periodically();

  Result<service::Settings> settings = service::Settings::from_environment();
  if (!settings) return stop_start_up(settings.failure());
  Result<service::Started> started = service::start(*settings, std::vector<std::string>(argv, argv + argc));
  if (!started) return stop_start_up(started.failure());
  if (const auto* command = std::get_if<service::CommandRan>(&*started)) return command->status;

  std::get<std::unique_ptr<service::Running>>(*started)->greet_nightly_until_stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
