// A ledger of the size the benchmarks need: a fresh database with N consumers, M contracts spread over them and
// K instalments spread over the contracts, written with COPY.
//
//   bench_ledger_seed DATABASE KONSUMENS [TRANSAKSIS [INSTALMENTS]]
//
// e.g. bench_ledger_seed selatan_big 1000000 1000000 10000000 (about a minute on 2 cores). The server comes from
// DB_HOST, DB_PORT, DB_USER and DB_PASSWORD; the database is dropped and made again. Prints each table's time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/seed.hpp"

using namespace selatan;

namespace {

void timed(const char* what, long long rows, const std::function<void()>& work) {
  const auto began = std::chrono::steady_clock::now();
  work();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%-18s %10lld rows  %7.1f s  %9.0f rows/s\n", what, rows, seconds, rows / seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: bench_ledger_seed DATABASE KONSUMENS [TRANSAKSIS [INSTALMENTS]]\n");
    return 2;
  }
  const std::string name = argv[1];
  const int konsumens = std::atoi(argv[2]);
  const int transaksis = argc > 3 ? std::atoi(argv[3]) : 0;
  const int instalments = argc > 4 ? std::atoi(argv[4]) : 0;
  if (konsumens < 1 || transaksis < 0 || instalments < 0 || (instalments > 0 && transaksis == 0)) {
    std::fprintf(stderr, "bench_ledger_seed: counts must be positive, and instalments need contracts\n");
    return 2;
  }
  try {
    const std::string conninfo = bench::fresh_database(name);
    timed("konsumens", konsumens, [&] { bench::seed_konsumens(conninfo, konsumens); });
    if (transaksis > 0)
      timed("transaksis", transaksis, [&] { bench::seed_transaksis(conninfo, transaksis, konsumens); });
    if (instalments > 0)
      timed("transaksi_details", instalments,
            [&] { bench::seed_transaksi_details(conninfo, instalments, transaksis); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ledger_seed: %s\n", e.what());
    return 1;
  }
}
