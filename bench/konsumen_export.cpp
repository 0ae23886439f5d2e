// GET /konsumen_excel/bench (every consumer into a workbook, the file's bytes read back) against the bare
// libpq + libxlsxwriter program writing the same cells, alternated in one run; best and median of each, their
// ratio, and the service's peak memory (VmHWM of its process, reset before the first export, read after the
// first export and after the last).
//
//   bench_konsumen_export PORT SERVICE_PID BARE_PROGRAM DATABASE WORK_DIR ROUNDS
//
// WORK_DIR is the service's working directory; the bare program writes WORK_DIR/bare.xlsx beside the service's
// static/excel/bench.xlsx. Target: service <= 2 x bare.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "konsumen_http_get.hpp"

using namespace selatan;
using Clock = std::chrono::steady_clock;

namespace {

// Both points must come from the same steady clock, which is never set back, so the result is not
// negative when a was taken first.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes the vector by value, so sorting leaves the caller's order of rounds alone. With an even
// count it gives the upper of the two middle values: 1, 2, 3, 4 has index 4 / 2 = 2 and yields 3.
// The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A "Vm...:" figure of a process's status, in KiB.
long status_kib(const std::string& pid, const std::string& key) {
  // For a process that does not exist the stream fails to open, the loop below is never entered
  // and the throw at the end reports it.
  std::ifstream status("/proc/" + pid + "/status");
  std::string word;
  while (status >> word) {
    // The whole word is compared, so the key has to carry its colon, as in "VmRSS:".
    if (word == key) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, so that only the first word of each line is compared with the
    // key.
    status.ignore(1 << 16, '\n');
  }
  throw std::runtime_error("no " + key + " for process " + pid);
}

// The times are those the bare program prints about itself; nothing here is timed around the fork,
// so starting the process is not added by this side.
struct BareRun {
  double fetch_ms = 0, cells_ms = 0, save_ms = 0, total_ms = 0;
  long rows = 0, peak_kib = 0;
  long long file_bytes = 0;
};

// Runs the bare program and reads its line of figures.
BareRun run_bare(const std::string& program, const std::string& database, const std::string& output) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe's write end; both original descriptors are then
    // surplus and are closed before the exec.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(program.c_str(), program.c_str(), database.c_str(), output.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips flushing the stdio buffers copied from the
    // parent, and the status 127 makes the parent throw.
    _exit(127);
  }
  // The parent has to give up its own write end, or the read loop would never see the end of the
  // pipe after the child exits.
  close(fds[1]);
  std::string out;
  char buffer[512];
  // The pipe is drained before waitpid; waiting first could hang both processes if the child
  // filled the pipe.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  BareRun b;
  // A zero exit status alone is not enough: all seven figures must be parsed, in this order.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(),
                  "fetch_ms=%lf cells_ms=%lf save_ms=%lf total_ms=%lf rows=%ld peak_kib=%ld file_bytes=%lld",
                  &b.fetch_ms, &b.cells_ms, &b.save_ms, &b.total_ms, &b.rows, &b.peak_kib, &b.file_bytes) != 7)
    throw std::runtime_error("the bare program failed: " + out);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: bench_konsumen_export PORT SERVICE_PID BARE_PROGRAM DATABASE WORK_DIR ROUNDS\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string pid = argv[2], bare_program = argv[3], database = argv[4];
  const std::filesystem::path work = argv[5];
  // Text that is not a number gives 0 and so one round. At least one round is needed for median
  // and min_element to have a value to return.
  const int rounds = std::max(1, std::atoi(argv[6]));
  try {
    const long rss_before = status_kib(pid, "VmRSS:");
    const long hwm_before = status_kib(pid, "VmHWM:");
    // Writing 5 to clear_refs sets the peak back to the current resident size. The temporary
    // stream is destroyed at the end of this statement, which flushes the write before the next
    // line reads the peak.
    bool reset = static_cast<bool>(std::ofstream("/proc/" + pid + "/clear_refs") << "5");
    const long hwm_after_reset = status_kib(pid, "VmHWM:");

    std::vector<double> bare, service, first_byte;
    BareRun best_bare;
    std::size_t body_bytes = 0;
    long hwm_first = 0;
    // Within a round the bare program has exited before the service is asked, so the two do not
    // compete for the machine.
    for (int i = 0; i < rounds; ++i) {
      BareRun b = run_bare(bare_program, database, (work / "bare.xlsx").string());
      bare.push_back(b.total_ms);
      // The first round is always taken, because best_bare starts with a total of 0 that no later
      // round could beat. The whole record is kept, so the printed parts belong to the same round
      // as the best total.
      if (i == 0 || b.total_ms < best_bare.total_ms) best_bare = b;

      auto start = Clock::now();
      bench::HttpReply reply = bench::http_get(port, "/konsumen_excel/bench");
      auto end = Clock::now();
      // A workbook is a ZIP archive and starts with "PK". Checking this keeps an error page from
      // being timed as an export; the message quotes at most 200 bytes of it.
      if (reply.status != 200 || reply.body.compare(0, 2, "PK") != 0)
        throw std::runtime_error("GET /konsumen_excel/bench gave status " + std::to_string(reply.status) + ": " +
                                 reply.body.substr(0, 200));
      service.push_back(ms_between(start, end));
      first_byte.push_back(ms_between(start, reply.first_byte));
      body_bytes = reply.body.size();
      // Read after the first export only, so that growth over later rounds can be told apart from
      // the cost of one export.
      if (i == 0) hwm_first = status_kib(pid, "VmHWM:");
    }
    const long hwm = status_kib(pid, "VmHWM:");
    const auto saved = std::filesystem::file_size(work / "static" / "excel" / "bench.xlsx");
    // Compares the last reply's length with the file on disk, not the contents. A wrong WORK_DIR
    // makes file_size throw, and the handler below reports that too.
    if (saved != body_bytes) throw std::runtime_error("the reply's bytes differ in length from the saved file");

    const double best_service = *std::min_element(service.begin(), service.end());
    std::printf("consumers                         %ld\n", best_bare.rows);
    std::printf("bare libpq + libxlsxwriter        best %.1f ms, median %.1f ms (%d rounds)\n", best_bare.total_ms,
                median(bare), rounds);
    std::printf("  of which (best round)           fetch %.1f ms, cells %.1f ms, save %.1f ms\n", best_bare.fetch_ms,
                best_bare.cells_ms, best_bare.save_ms);
    std::printf("GET /konsumen_excel/bench         best %.1f ms, median %.1f ms (%d rounds)\n", best_service,
                median(service), rounds);
    std::printf("  first byte of the reply after   best %.1f ms, median %.1f ms\n",
                *std::min_element(first_byte.begin(), first_byte.end()), median(first_byte));
    // The verdict uses the unrounded ratio: 1002 ms against 500 ms is 2.004, printed as 2.00 but
    // MISSED.
    std::printf("ratio service / bare              %.2f (target <= 2) %s\n", best_service / best_bare.total_ms,
                best_service / best_bare.total_ms <= 2 ? "MET" : "MISSED");
    // Only the bare side leaves out its fetch; the service's time is still that of the whole
    // request.
    std::printf("ratio service / bare cells+save   %.2f (the writer alone, without the fetch)\n",
                best_service / (best_bare.cells_ms + best_bare.save_ms));
    std::printf("files                             service %.2f MiB, bare %.2f MiB\n", saved / 1048576.0,
                best_bare.file_bytes / 1048576.0);
    const char* reset_note =
        reset && hwm_after_reset <= hwm_before ? "" : " (the peak could not be reset: since start)";
    // Growth is counted from the resident size before the first export: 20480 KiB before and a
    // peak of 51200 KiB print as 20.0, 50.0 and +30.0 MiB.
    std::printf("service memory                    VmRSS %.1f MiB before; VmHWM %.1f MiB after the first export "
                "(+%.1f MiB)%s\n",
                rss_before / 1024.0, hwm_first / 1024.0, (hwm_first - rss_before) / 1024.0, reset_note);
    std::printf("                                  VmHWM %.1f MiB after all %d, VmRSS %.1f MiB now (memory kept "
                "between exports)\n",
                hwm / 1024.0, rounds, status_kib(pid, "VmRSS:") / 1024.0);
    std::printf("bare program memory               VmHWM %.1f MiB\n", best_bare.peak_kib / 1024.0);
  } catch (const std::exception& e) {
    // Failures exit with 1 and wrong usage with 2; a missed target is only printed and still exits
    // with 0.
    std::fprintf(stderr, "bench_konsumen_export: %s\n", e.what());
    return 1;
  }
}
