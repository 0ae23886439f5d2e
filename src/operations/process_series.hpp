// The process's own series, read from /proc/self at each scrape as every Prometheus client library names them:
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds and
// process_max_fds (process_start_time_seconds is kept beside the other metrics).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "operations/exposition_text.hpp"

namespace selatan::operations {

struct ProcessSample {
  double cpu_seconds = 0;          // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;       // the soft limit
};

// The fields of a /proc/<pid>/stat text that the sample takes (the rest of it is read elsewhere), or none when the
// text is not such a line.
struct StatFields {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t vsize_bytes = 0;
  std::uint64_t rss_pages = 0;
};
std::optional<StatFields> stat_fields(std::string_view stat);

// This process now; a part that cannot be read is left out of the text.
void write_process_series(ExpositionText& text);

}  // namespace selatan::operations
