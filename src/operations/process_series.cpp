// The process's series from /proc/self.
#include "operations/process_series.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace selatan::operations {
namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. None means that the file could not be opened.
std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries of /proc/self/fd: the descriptors open, the one that lists them among them.
std::optional<std::uint64_t> open_descriptors() {
  // With an error code, a directory that cannot be opened gives none instead of an exception that
  // would end the scrape.
  std::error_code failed;
  std::filesystem::directory_iterator entries("/proc/self/fd", failed);
  if (failed) return std::nullopt;
  std::uint64_t count = 0;
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(failed)) {
    if (failed) return std::nullopt;
    ++count;
  }
  return count;
}

}  // namespace

// Walks the blank-separated words from field 3 to 24 and stores four of them. It is all or
// nothing: a text that ends early or a wanted field that is no number gives none.
std::optional<StatFields> stat_fields(std::string_view stat) {
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so fields count from its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // For "7 (a) b) S 1" this leaves " S 1", so the first word is the state whatever the name holds.
  std::string_view rest = stat.substr(close + 1);
  StatFields f;
  // Fields 14 and 15 (utime, stime), 23 and 24 (vsize, rss); the state, field 3, is the first after the name.
  for (int field = 3; field <= 24; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // At the last word no blank follows; end is then npos and substr takes all that is left.
    const auto end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (word.empty()) return std::nullopt;
    std::uint64_t* into = field == 14   ? &f.utime_ticks
                          : field == 15 ? &f.stime_ticks
                          : field == 23 ? &f.vsize_bytes
                          : field == 24 ? &f.rss_pages
                                        : nullptr;
    if (into) {
      // rss may read negative for an exiting process: none then.
      const auto [at, error] = std::from_chars(word.data(), word.data() + word.size(), *into);
      // from_chars into an unsigned type refuses a minus sign, and the check of at refuses a
      // number with something behind it, such as "12x".
      if (error != std::errc() || at != word.data() + word.size()) return std::nullopt;
    }
    // Leaves the blank in front, which the next turn skips.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return f;
}

// The three sources, stat, the descriptor directory and the limit, are read independently, and a
// family's header is written only once its value is there.
void write_process_series(ExpositionText& text) {
  using prometheus::MetricType;
  if (const auto stat = read_text("/proc/self/stat"))
    if (const auto f = stat_fields(*stat)) {
      // The kernel counts CPU time in clock ticks: 150 user and 50 system ticks at 100 per second
      // give 2 seconds.
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      text.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds",
                  MetricType::Counter);
      text.value("process_cpu_seconds_total", static_cast<double>(f->utime_ticks + f->stime_ticks) / ticks);
      text.family("process_resident_memory_bytes", "Resident memory size in bytes", MetricType::Gauge);
      // rss counts pages, so 1000 pages of 4096 bytes are written as 4096000.
      text.sample("process_resident_memory_bytes", "", "", f->rss_pages * page);
      text.family("process_virtual_memory_bytes", "Virtual memory size in bytes", MetricType::Gauge);
      text.sample("process_virtual_memory_bytes", "", "", f->vsize_bytes);
    }
  if (const auto open = open_descriptors()) {
    text.family("process_open_fds", "Number of open file descriptors", MetricType::Gauge);
    text.sample("process_open_fds", "", "", *open);
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    text.family("process_max_fds", "Maximum number of open file descriptors", MetricType::Gauge);
    // This is the soft limit; with no limit set, RLIM_INFINITY is written as the very large number
    // it is.
    text.sample("process_max_fds", "", "", static_cast<std::uint64_t>(limit.rlim_cur));
  }
}

}  // namespace selatan::operations
