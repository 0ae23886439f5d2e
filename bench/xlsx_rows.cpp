// The export's sheet written row by row: ROWS consumers of nine cells each (unique emails, Niks and photo links,
// names and places that repeat, birth dates, salaries) through StreamedWorkbook, or through the in-memory Workbook
// for comparison, saved under OUTPUT (default: xlsx_rows.xlsx in the working folder).
//
//   bench_xlsx_rows [ROWS [streamed|whole [OUTPUT]]]      (ROWS: default 1000000)
//
// Prints one line: rows, cells_ms (the cell writes), save_ms, total_ms, peak_kib (getrusage's ru_maxrss) and
// file_bytes. Needs only the xlsx layer.
#include "platform/time/time.hpp"
#include "platform/xlsx/streamed_workbook.hpp"
#include "platform/xlsx/workbook.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>

using namespace selatan;
using Clock = std::chrono::steady_clock;

namespace {

const char* const headers[] = {"Email",      "Nik",    "Full_name", "Legal_name", "Place_birth",
                               "Date_birth", "Salary", "Foto_ktp",  "Foto_selfie"};
const char* const given[] = {"Budi", "Sari", "Agus", "Dewi", "Eko", "Putri", "Rudi", "Wati", "Joko", "Rina"};
const char* const family[] = {"Santoso", "Wijaya", "Halim", "Saputra", "Lestari", "Gunawan", "Hidayat", "Kusuma"};
const char* const places[] = {"Jakarta", "Bandung", "Surabaya", "Medan", "Makassar", "Semarang", "Denpasar"};

// One consumer's cells, handed to put(col, value) in column order.
template <class Put>
void consumer(int i, Put&& put) {
  const std::string id = std::to_string(i);
  const std::string name = std::string(given[i % 10]) + " " + family[(i / 10) % 8];
  put(0, "konsumen" + id + "@example.com");
  put(1, std::to_string(3171000000000000LL + i));
  put(2, name);
  put(3, name + " " + std::to_string(i % 1000));
  put(4, std::string(places[i % 7]));
  auto day = date::sys_days{date::year{1960 + i % 40} / (1 + i % 12) / (1 + i % 28)};
  put(5, Time::with_offset(Micros{day}, std::chrono::hours{7}));
  put(6, std::int64_t{3'000'000} + (i % 500) * 25'000);
  put(7, "https://files.example.com/ktp/" + id + ".jpg");
  put(8, "https://files.example.com/selfie/" + id + ".jpg");
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  const std::string mode = argc > 2 ? argv[2] : "streamed";
  const std::string path = argc > 3 ? argv[3] : "xlsx_rows.xlsx";
  if (rows < 0 || rows >= 1'048'576 || (mode != "streamed" && mode != "whole")) {
    std::fprintf(stderr, "usage: bench_xlsx_rows [ROWS (0..1048575) [streamed|whole [OUTPUT]]]\n");
    return 2;
  }

  const auto start = Clock::now();
  double cells_ms = 0;
  Result<void> saved;
  if (mode == "streamed") {
    Result<xlsx::StreamedWorkbook> book = xlsx::StreamedWorkbook::open(path);
    if (!book) {
      std::fprintf(stderr, "bench_xlsx_rows: %s\n", book.error().c_str());
      return 1;
    }
    book->start_row(0);
    for (int col = 0; col < 9; ++col) book->text(col, headers[col]);
    for (int i = 1; i <= rows; ++i) {
      book->start_row(i);
      consumer(i, [&](int col, const auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::string>) book->text(col, value);
        if constexpr (std::is_same_v<V, Time>) book->date_time(col, value);
        if constexpr (std::is_same_v<V, std::int64_t>) book->integer(col, value);
      });
    }
    cells_ms = ms_since(start);
    saved = book->save();
  } else {
    xlsx::Workbook book;
    for (int col = 0; col < 9; ++col) book.text(0, col, headers[col]);
    for (int i = 1; i <= rows; ++i)
      consumer(i, [&](int col, const auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::string>) book.text(i, col, value);
        if constexpr (std::is_same_v<V, Time>) book.date_time(i, col, value);
        if constexpr (std::is_same_v<V, std::int64_t>) book.integer(i, col, value);
      });
    cells_ms = ms_since(start);
    saved = book.save(path);
  }
  const double total_ms = ms_since(start);
  if (!saved) {
    std::fprintf(stderr, "bench_xlsx_rows: %s\n", saved.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::error_code ignored;
  auto file_bytes = std::filesystem::file_size(path, ignored);
  std::printf("mode=%s rows=%d cells_ms=%.2f save_ms=%.2f total_ms=%.2f peak_kib=%ld file_bytes=%llu\n", mode.c_str(),
              rows, cells_ms, total_ms - cells_ms, total_ms, usage.ru_maxrss,
              static_cast<unsigned long long>(file_bytes));
  return 0;
}
