// GET /konsumen/ (every consumer as JSON, whole body read) against a bare libpq fetch of the same rows (text
// format, PQexec, every value walked), alternated in one run; best and median of each, and their ratio.
//
//   bench_konsumen_list PORT DATABASE ROUNDS [TARGET STATEMENT]
//
// With TARGET (e.g. "/konsumen/?Salary=lte.3100000") the service is asked that filtered listing instead, and the
// bare fetch runs STATEMENT, the one the service sends for that filter, its value written in.
//
// The bare fetch keeps one open connection, as the service keeps its pool. Target: service <= 1.3 x bare.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "konsumen_http_get.hpp"
#include "support/konsumen_select.hpp"
#include "support/measure.hpp"

using namespace selatan;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the clock when called, so it has to be the first thing done after the work being timed.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy. Five values give the third smallest, six give the fourth; an empty vector is
// not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Fetches every row and touches every value; returns the row count.
int bare_fetch(PGconn* c, const std::string& statement, long long* text_bytes) {
  PGresult* r = PQexec(c, statement.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::string e = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error("bare fetch: " + e);
  }
  long long sum = 0;
  const int rows = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) sum += PQgetlength(r, i, j) + PQgetvalue(r, i, j)[0];
  PQclear(r);
  *text_bytes = sum;
  return rows;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The text sought must not be
// empty, or the search would never advance.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: bench_konsumen_list PORT DATABASE ROUNDS [TARGET STATEMENT]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string conninfo = "host=" + bench::env_or("DB_HOST", "127.0.0.1") +
                               " port=" + bench::env_or("DB_PORT", "55432") + " user=" +
                               bench::env_or("DB_USER", "postgres") + " password=" +
                               bench::env_or("DB_PASSWORD", "") + " dbname=" + argv[2];
  const int rounds = std::max(1, std::atoi(argv[3]));
  const std::string target = argc == 6 ? argv[4] : "/konsumen/";
  const std::string statement = argc == 6 ? argv[5] : bench::select_all_konsumens;
  try {
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));

    // One untimed pass of each, to check both see the same consumers and to warm both sides.
    long long bytes = 0;
    const int rows = bare_fetch(c, statement, &bytes);
    bench::HttpReply first = bench::http_get(port, target);
    const std::size_t objects = count_of(first.body, "\"Id\":");
    if (first.status != 200 || first.body.empty() || first.body.front() != '[' ||
        objects != static_cast<std::size_t>(rows))
      throw std::runtime_error("GET " + target + " gave status " + std::to_string(first.status) + " with " +
                               std::to_string(objects) + " consumers, the table holds " + std::to_string(rows));

    std::vector<double> bare, service, first_byte;
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      long long b = 0;
      if (bare_fetch(c, statement, &b) != rows) throw std::runtime_error("bare fetch: row count changed");
      bare.push_back(ms_since(start));

      start = Clock::now();
      bench::HttpReply reply = bench::http_get(port, target, first.body.size());
      service.push_back(ms_since(start));
      first_byte.push_back(std::chrono::duration<double, std::milli>(reply.first_byte - start).count());
      if (reply.status != 200 || reply.body.size() != first.body.size())
        throw std::runtime_error("GET " + target + " changed: status " + std::to_string(reply.status));
    }
    PQfinish(c);

    const double best_bare = *std::min_element(bare.begin(), bare.end());
    const double best_service = *std::min_element(service.begin(), service.end());
    std::printf("consumers                      %d\n", rows);
    std::printf("JSON body                      %.2f MiB\n", first.body.size() / 1048576.0);
    std::printf("bare libpq fetch (text, walk)  best %.2f ms, median %.2f ms (%d rounds)\n", best_bare,
                median(bare), rounds);
    std::printf("%-30s best %.2f ms, median %.2f ms (%d rounds)\n", ("GET " + target + " (whole body)").c_str(),
                best_service,
                median(service), rounds);
    std::printf("  first byte of the reply after  best %.2f ms, median %.2f ms\n",
                *std::min_element(first_byte.begin(), first_byte.end()), median(first_byte));
    std::printf("ratio service / bare           %.2f (target <= 1.3) %s\n", best_service / best_bare,
                best_service / best_bare <= 1.3 ? "MET" : "MISSED");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_konsumen_list: %s\n", e.what());
    return 1;
  }
}
