// Where the time of GET /konsumen/ and of the export goes: the same library calls the two handlers make, timed one
// by one in this process (best of ROUNDS), beside a bare libpq fetch of the same rows.
//
//   bench_konsumen_parts DATABASE ROUNDS list|export
//
// list:   bare PQexec (text) | bare single-row mode (binary) | the records' table query (pg::Records, pipelined)
//         into records | the JSON body as the prod reply writes it
// export: the records' table query | the cell writes | the workbook's save | reading the file back, as the handler does;
//         then a file of the workbook's size written with and without fsync, for the cost of the sync alone.
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "konsumen/records.hpp"
#include "platform/json/record.hpp"
#include "platform/orm/database.hpp"
#include "platform/xlsx/workbook.hpp"
#include "support/konsumen_select.hpp"
#include "support/measure.hpp"
#include "support/pipelined_reads.hpp"
#include "support/seed.hpp"

using namespace selatan;
using Clock = std::chrono::steady_clock;

namespace {

// Best wall time of the work over the rounds, in milliseconds.
double best_ms(int rounds, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// The database's reads as the handlers make them, in the database's zone.
std::unique_ptr<bench::PipelinedReads> reads;

std::vector<konsumen::Konsumens> table_query() { return reads->all<konsumen::Konsumens>(); }

void list_parts(const std::string& conninfo, int rounds) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  std::size_t rows = 0;
  double bare = best_ms(rounds, [&] {
    PGresult* r = PQexec(c, bench::select_all_konsumens);
    long long sum = 0;
    rows = static_cast<std::size_t>(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i)
      for (int j = 0; j < PQnfields(r); ++j) sum += PQgetlength(r, i, j) + PQgetvalue(r, i, j)[0];
    PQclear(r);
    if (sum == 0) throw std::runtime_error("no rows");
  });
  // The same rows through libpq's single-row mode in binary, as the table query streams them.
  double single = best_ms(rounds, [&] {
    if (!PQsendQueryParams(c, bench::select_all_konsumens, 0, nullptr, nullptr, nullptr, nullptr, 1) ||
        !PQsetSingleRowMode(c))
      throw std::runtime_error(PQerrorMessage(c));
    long long sum = 0;
    while (PGresult* r = PQgetResult(c)) {
      if (PQresultStatus(r) == PGRES_SINGLE_TUPLE)
        for (int j = 0; j < PQnfields(r); ++j) sum += PQgetlength(r, 0, j) + PQgetvalue(r, 0, j)[0];
      PQclear(r);
    }
    if (sum == 0) throw std::runtime_error("no rows");
  });
  PQfinish(c);
  std::vector<konsumen::Konsumens> list;
  double query = best_ms(rounds, [&] { list = table_query(); });
  std::size_t body = 0;
  double encode = best_ms(rounds, [&] {
    std::string text;
    json::Writer w(text, false);
    json::write(w, list);
    body = text.size();
  });
  std::printf("consumers %zu, JSON body %.2f MiB\n", rows, body / 1048576.0);
  std::printf("bare PQexec, text, every value walked   %8.2f ms\n", bare);
  std::printf("bare single-row mode, binary, walked    %8.2f ms (%.2f x bare)\n", single, single / bare);
  std::printf("ORM table query into records            %8.2f ms (%.2f x bare)\n", query, query / bare);
  std::printf("JSON body of the list (prod, compact)   %8.2f ms\n", encode);
  std::printf("query + JSON                            %8.2f ms (%.2f x bare)\n", query + encode,
              (query + encode) / bare);
}

// The export handler's cell writes, column for column.
void write_cells(xlsx::Workbook& book, const std::vector<konsumen::Konsumens>& list) {
  static const char* const headers[] = {"Email",       "Nik",    "Full_name", "Legal_name", "Place_birth",
                                        "Date_birth",  "Salary", "Foto_ktp",  "Foto_selfie"};
  for (int col = 0; col < 9; ++col) book.text(0, col, headers[col]);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int row = static_cast<int>(i) + 1;
    const auto& k = list[i];
    book.text(row, 0, k.Konsumen.Email);
    book.text(row, 1, k.Konsumen.Nik);
    book.text(row, 2, k.Konsumen.Full_name);
    book.text(row, 3, k.Konsumen.Legal_name);
    book.text(row, 4, k.Konsumen.Place_birth);
    book.date_time(row, 5, k.Date_birth);
    book.integer(row, 6, k.Konsumen.Salary);
    book.text(row, 7, k.Konsumen.Foto_ktp);
    book.text(row, 8, k.Konsumen.Foto_selfie);
  }
}

// This process's resident and peak resident memory in MiB.
double status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// One export's memory, stage by stage: the peak resident size after the query, the cell writes, the save and
// the read-back, counted from the resident size before it.
void export_memory(const std::string& path) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const double base = status_mib("VmRSS:");
  auto list = table_query();
  const double after_query = status_mib("VmHWM:");
  double after_cells = 0, after_save = 0;
  {
    xlsx::Workbook book;
    write_cells(book, list);
    after_cells = status_mib("VmHWM:");
    list.clear();
    list.shrink_to_fit();
    if (auto saved = book.save(path); !saved) throw std::runtime_error(saved.error());
    after_save = status_mib("VmHWM:");
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  std::string body = bytes.str();
  const double after_back = status_mib("VmHWM:");
  std::printf("peak resident growth of one export (records held as the handler holds them): %.1f MiB after the "
              "query, %.1f after the cell writes, %.1f after the save, %.1f after the read-back\n",
              after_query - base, after_cells - base, after_save - base, after_back - base);
}

void export_parts(int rounds, const std::filesystem::path& folder) {
  export_memory((folder / "memory.xlsx").string());
  std::vector<konsumen::Konsumens> list;
  double query = best_ms(rounds, [&] { list = table_query(); });
  double cells = 1e300, save = 1e300, back = 1e300;
  const std::string path = (folder / "parts.xlsx").string();
  std::size_t file_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    {
      xlsx::Workbook book;
      write_cells(book, list);
      auto t1 = Clock::now();
      if (auto saved = book.save(path); !saved) throw std::runtime_error(saved.error());
      auto t2 = Clock::now();
      cells = std::min(cells, std::chrono::duration<double, std::milli>(t1 - t0).count());
      save = std::min(save, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    auto t3 = Clock::now();
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    file_bytes = bytes.str().size();
    back = std::min(back, std::chrono::duration<double, std::milli>(Clock::now() - t3).count());
  }
  // The same number of bytes written in 256 KiB pieces, with and without an fsync before the close.
  std::string block(1 << 18, 'x');
  auto plain_write = [&](bool sync) {
    const std::string name = (folder / "sync.tmp").string();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t n = 0; n < file_bytes; n += block.size())
      if (::write(fd, block.data(), std::min(block.size(), file_bytes - n)) < 0) throw std::runtime_error("write");
    if (sync && ::fsync(fd) != 0) throw std::runtime_error("fsync");
    ::close(fd);
    ::unlink(name.c_str());
  };
  double unsynced = best_ms(rounds, [&] { plain_write(false); });
  double synced = best_ms(rounds, [&] { plain_write(true); });
  std::filesystem::remove(path);

  std::printf("consumers %zu, workbook %.2f MiB\n", list.size(), file_bytes / 1048576.0);
  std::printf("ORM table query into records            %8.1f ms\n", query);
  std::printf("cell writes (900,009 cells)             %8.1f ms\n", cells);
  std::printf("save (XML, deflate, write, fsync)       %8.1f ms\n", save);
  std::printf("reading the saved file back             %8.1f ms\n", back);
  std::printf("sum                                     %8.1f ms\n", query + cells + save + back);
  std::printf("a file of that size written: %.1f ms without fsync, %.1f ms with it\n", unsynced, synced);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[3]) != "list" && std::string(argv[3]) != "export")) {
    std::fprintf(stderr, "usage: bench_konsumen_parts DATABASE ROUNDS list|export\n");
    return 2;
  }
  const std::string conninfo = "host=" + bench::env_or("DB_HOST", "127.0.0.1") +
                               " port=" + bench::env_or("DB_PORT", "55432") + " user=" +
                               bench::env_or("DB_USER", "postgres") + " password=" +
                               bench::env_or("DB_PASSWORD", "") + " dbname=" + argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  try {
    reads = std::make_unique<bench::PipelinedReads>(conninfo, bench::open_database(conninfo)->zone);
    if (std::string(argv[3]) == "list") {
      list_parts(conninfo, rounds);
    } else {
      auto folder = std::filesystem::temp_directory_path() / ("selatan-konsumen-parts-" + std::to_string(getpid()));
      std::filesystem::create_directories(folder);
      export_parts(rounds, folder);
      std::filesystem::remove_all(folder);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_konsumen_parts: %s\n", e.what());
    return 1;
  }
}
