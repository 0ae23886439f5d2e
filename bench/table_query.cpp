// Reading 50,000 consumers into records through the blocking table read (orm::each_record, the nightly job's)
// against a bare libpq loop over the same SELECT. Prints both times, their ratio (target <= 1.3) and the table
// query's peak memory against the text size of the rows (target <= 2).
#include <libpq-fe.h>

#include <cstdio>
#include <stdexcept>

#include "konsumen/records.hpp"
#include "platform/orm/database.hpp"
#include "support/blocking_reads.hpp"
#include "support/measure.hpp"
#include "support/seed.hpp"

using namespace selatan;

int main() {
  const int rows = 50000;
  std::string conninfo = bench::fresh_database("selatan_bench_table_query");
  bench::seed_konsumens(conninfo, rows);
  const char* select =
      "SELECT T0.\"id\", T0.\"email\", T0.\"nik\", T0.\"full_name\", T0.\"legal_name\", T0.\"place_birth\", "
      "T0.\"salary\", T0.\"foto_ktp\", T0.\"foto_selfie\", T0.\"date_birth\", T0.\"created_date\", "
      "T0.\"updated_date\" FROM \"konsumens\" T0";

  // The text size of the rows, as the server writes them.
  long long text_bytes = 0;
  {
    PGconn* c = PQconnectdb(conninfo.c_str());
    PGresult* r = PQexec(c, select);
    for (int i = 0; i < PQntuples(r); ++i)
      for (int j = 0; j < PQnfields(r); ++j) text_bytes += PQgetlength(r, i, j);
    PQclear(r);
    PQfinish(c);
  }

  PGconn* bare = nullptr;
  auto bare_setup = [&] { bare = PQconnectdb(conninfo.c_str()); };
  auto bare_work = [&] {
    PGresult* r = PQexec(bare, select);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != rows) throw std::runtime_error("bare fetch failed");
    long long sum = 0;
    for (int i = 0; i < PQntuples(r); ++i)
      for (int j = 0; j < PQnfields(r); ++j) sum += PQgetlength(r, i, j) + PQgetvalue(r, i, j)[0];
    PQclear(r);
    if (sum == 0) throw std::runtime_error("no data");
  };
  std::unique_ptr<orm::Database> database;
  auto orm_setup = [&] {
    database = bench::open_database(conninfo);
  };
  auto orm_work = [&] {
    auto list = bench::all_records<konsumen::Konsumens>(*database);
    if (list.size() != static_cast<std::size_t>(rows)) throw std::runtime_error("table query failed");
  };

  const int rounds = 7;
  bench::Measured b, o;
  for (int i = 0; i < 2; ++i) {  // alternate, so both see the same machine
    auto mb = bench::best_of(rounds, bare_setup, bare_work);
    auto mo = bench::best_of(rounds, orm_setup, orm_work);
    if (i == 0 || mb.seconds < b.seconds) b = mb;
    if (i == 0 || mo.seconds < o.seconds) o = mo;
  }
  std::printf("rows                      %d\n", rows);
  std::printf("text size of the rows     %.1f MiB\n", static_cast<double>(text_bytes) / (1 << 20));
  std::printf("bare libpq fetch          %.1f ms (peak +%.1f MiB)\n", b.seconds * 1e3, b.peak_growth_kib / 1024.0);
  std::printf("ORM table query           %.1f ms (peak +%.1f MiB)\n", o.seconds * 1e3, o.peak_growth_kib / 1024.0);
  std::printf("time ratio                %.2f (target <= 1.3)\n", o.seconds / b.seconds);
  std::printf("peak / text size          %.2f (target <= 2)\n", o.peak_growth_kib * 1024.0 / static_cast<double>(text_bytes));
}
