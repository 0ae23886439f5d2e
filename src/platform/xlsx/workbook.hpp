// An XLSX workbook with one worksheet, "Sheet1", built in memory and written to its file in one pass.
//
// Rows and columns count from 0 (row 0, column 0 is cell A1). A write outside the sheet (rows 0..1048575,
// columns 0..16383) or of a value a cell cannot hold (a number that is not finite) leaves the cell alone;
// a later write to the same cell replaces the earlier one.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace selatan {
struct Time;
}

namespace selatan::xlsx {

class Workbook {
 public:
  Workbook();
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // A text cell held in the shared string table (equal texts share one entry). Cut after 32767 characters,
  // never inside a UTF-8 sequence; bytes that are not UTF-8 become U+FFFD; blanks, tabs, CR and LF at either
  // end are kept.
  void text(int row, int col, std::string_view value);

  // A plain numeric cell, written as the shortest decimal that reads back as the same double, never with an
  // exponent.
  void number(int row, int col, double value);

  // A plain numeric cell holding the integer's exact decimal digits (beyond 2^53 a double would round).
  void integer(int row, int col, std::int64_t value);

  // A date cell for the point in time, read on the wall clock of its own zone: a 1900-system serial day
  // number shown with the built-in number format 22; a wall-clock time on or before 1899-12-31 00:00:00
  // becomes an inline text cell holding the RFC 3339 text of t, without number format (a year outside
  // 0..9999 there leaves the cell alone).
  void date_time(int row, int col, const selatan::Time& t);

  // Writes the workbook to the path, creating the file or replacing it. The file is assembled beside its
  // final name and renamed into place, so a failed save leaves any earlier file untouched and no partial
  // file behind. Returns nullopt on success, else the error text:
  //   "file path length exceeds maximum limit 207 characters"   (a path of 208 bytes or more; nothing written)
  //   "open <path>: <reason>"   (the file cannot be created or put in place, e.g. a missing folder)
  //   "write <path>: <reason>", "sync <path>: <reason>", "close <path>: <reason>"
  // where <reason> is the system's error text starting in lower case ("no such file or directory").
  // The file records the current time as its creation and its parts' modification time, or the stamp given.
  Result<void> save(const std::string& path);
  Result<void> save(const std::string& path, std::time_t stamp);

 private:
  struct Sheet;
  std::unique_ptr<Sheet> sheet_;
};

}  // namespace selatan::xlsx
