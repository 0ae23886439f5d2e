// Running the benchmarks' pipelined reads.
#include "support/pipelined_reads.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

namespace selatan::bench {

namespace {
// The connections one I/O thread of the service opens at most, by default.
constexpr std::size_t connections_per_thread = 2;
}  // namespace

PipelinedReads::PipelinedReads(const std::string& conninfo, const date::time_zone* zone)
    : connections_(pg::ConnectionOptions{.conninfo = conninfo}, connections_per_thread), records_(connections_, zone) {}

void PipelinedReads::run(const std::function<boost::asio::awaitable<void>()>& read) {
  bool done = false;
  std::exception_ptr failed;
  boost::asio::co_spawn(io_, read(), [&](std::exception_ptr e) {
    failed = e;
    done = true;
  });
  io_.restart();
  while (!done) io_.run_one();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace selatan::bench
