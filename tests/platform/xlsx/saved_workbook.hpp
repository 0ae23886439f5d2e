// Test helpers: a temporary folder of one's own, and a saved workbook read back both as raw XML parts and
// through a real spreadsheet reader (openpyxl).
#pragma once

#include <map>
#include <string>
#include <vector>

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
