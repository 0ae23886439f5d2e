// Timing and peak memory of work done in a child process.
#include "support/measure.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace selatan::bench {
namespace {

// Gives the current resident size in KiB, or 0 when no VmRSS line can be read.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, so the next word read is again a key and not a value.
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// Resets the peak resident size the kernel keeps for this process, so the peak counts from here.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

}  // namespace

Measured in_child(const std::function<void()>& setup, const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setup();
    // Runs after setup and before the baseline is read, so memory that setup touched and gave back
    // does not count as the work's peak.
    reset_peak();
    long before = resident_kib();
    auto start = std::chrono::steady_clock::now();
    work();
    Measured m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peak_growth_kib = peak_kib() - before;
    if (write(fds[1], &m, sizeof m) != sizeof m) _exit(1);
    // Leaves without exit handlers or a flush of stdio buffers copied from the parent, which would
    // print its pending output twice.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early gives end of file here instead of
  // a read that blocks forever.
  close(fds[1]);
  Measured m;
  ssize_t n = read(fds[0], &m, sizeof m);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != sizeof m || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("benchmark child failed");
  return m;
}

Measured best_of(int rounds, const std::function<void()>& setup, const std::function<void()>& work) {
  Measured best;
  for (int i = 0; i < rounds; ++i) {
    Measured m = in_child(setup, work);
    // The first round must be taken as it is, since best.seconds starts at 0. Times 2.0, 1.5, 1.8
    // with peaks 100, 140, 120 give 1.5 and 140, from whichever rounds they fell in.
    if (i == 0 || m.seconds < best.seconds) best.seconds = m.seconds;
    if (m.peak_growth_kib > best.peak_growth_kib) best.peak_growth_kib = m.peak_growth_kib;
  }
  return best;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset.
  return v && *v ? v : fallback;
}

}  // namespace selatan::bench
