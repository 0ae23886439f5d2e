// Consumers for the consumer API benchmark: makes the benchmark database afresh, or grows its consumers to a count.
//
//   bench_konsumen_seed DATABASE COUNT [fresh]
//
// With "fresh" the database is dropped and made again with the three tables; then consumers are added until the
// table holds COUNT of them (ids 1..COUNT on a fresh table). Every row has the same shape as the other
// benchmarks' consumers. The server comes from DB_HOST, DB_PORT, DB_USER and DB_PASSWORD.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/measure.hpp"
#include "support/seed.hpp"

using namespace selatan;

namespace {

long long konsumen_count(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(e);
  }
  PGresult* r = PQexec(c, "SELECT count(*) FROM konsumens");
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::string e = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    throw std::runtime_error(e);
  }
  long long n = std::atoll(PQgetvalue(r, 0, 0));
  PQclear(r);
  PQfinish(c);
  return n;
}

// Consumers numbered from..to, with the values the shared seeding gives consumer g.
std::string insert_range(long long from, long long to) {
  return "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
         "date_birth, created_date, updated_date) SELECT 'konsumen' || g || '@example.co.id', "
         "lpad(g::text, 16, '3174'), 'Budi Santoso ' || g, 'Budi Santoso bin Ahmad ' || g, 'Jakarta Selatan', "
         "3000000 + g, 'https://cdn.example.co.id/ktp/' || md5(g::text) || '.jpg', "
         "'https://cdn.example.co.id/selfie/' || md5(g::text) || '.jpg', date '1980-01-01' + (g % 9000), "
         "now(), now() FROM generate_series(" +
         std::to_string(from) + ", " + std::to_string(to) + ") g";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "fresh")) {
    std::fprintf(stderr, "usage: bench_konsumen_seed DATABASE COUNT [fresh]\n");
    return 2;
  }
  const std::string name = argv[1];
  const long long count = std::atoll(argv[2]);
  try {
    std::string conninfo;
    if (argc == 4) {
      conninfo = bench::fresh_database(name);
    } else {
      conninfo = "host=" + bench::env_or("DB_HOST", "127.0.0.1") + " port=" + bench::env_or("DB_PORT", "55432") +
                 " user=" + bench::env_or("DB_USER", "postgres") + " password=" + bench::env_or("DB_PASSWORD", "") +
                 " dbname=" + name;
    }
    long long have = konsumen_count(conninfo);
    if (have < count) bench::sql(conninfo, insert_range(have + 1, count));
    bench::sql(conninfo, "VACUUM ANALYZE konsumens");
    std::printf("%s: %lld consumers\n", name.c_str(), konsumen_count(conninfo));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_konsumen_seed: %s\n", e.what());
    return 1;
  }
}
