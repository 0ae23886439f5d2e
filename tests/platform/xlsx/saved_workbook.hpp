// Test helpers: a temporary folder of one's own, instants for date cells, and a saved workbook read back both as
// raw XML parts and through a real spreadsheet reader (openpyxl).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/time/time.hpp"

namespace selatan::xlsx::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> entries() const;  // names in the folder, sorted

 private:
  std::string path_;
};

// The file's bytes, empty when there is no such file.
std::string file_bytes(const std::string& path);

// What this process holds open in the folder: the targets of its file descriptors there, as the system names
// them ("/tmp/x/a.xlsx", "/tmp/x/.b (deleted)"), sorted.
std::vector<std::string> open_files_in(const std::string& folder);

// unzip -t's report on the archive (every entry inflated and its CRC-32 checked); fails the test when unzip
// finds a fault.
std::string unzip_test(const std::string& workbook);

// Instants for date cells: a day and time of the calendar in UTC, and the same shown at UTC.
inline Micros at(int y, unsigned m, unsigned d, std::chrono::hours h = {}, std::chrono::minutes mi = {}) {
  return Micros{date::sys_days{date::year{y} / m / d}} + h + mi;
}
inline Time utc(int y, unsigned m, unsigned d, std::chrono::hours h = {}) {
  return Time::with_offset(at(y, m, d, h), std::chrono::seconds{0});
}

// One part of the package as stored (unzip -p); fails the test when the part is missing.
std::string xml_part(const std::string& workbook, const std::string& part);

// The names of the package's parts (unzip -Z1), sorted.
std::vector<std::string> part_names(const std::string& workbook);

// A cell as openpyxl reads it: data type ("s", "n", "d"), number format, and the value.
struct ReadCell {
  std::string type;
  std::string format;
  bool is_date = false;
  std::string text;   // a string, or the ISO text of a date or time
  double number = 0;  // a number
};

struct ReadWorkbook {
  std::vector<std::string> sheets;
  std::map<std::string, ReadCell> cells;  // by reference, "A1"
};

// Reads the workbook with openpyxl; fails the test when openpyxl cannot.
ReadWorkbook read_with_spreadsheet_reader(const std::string& workbook);

}  // namespace selatan::xlsx::testing
