// The cell-bearing parts of the package: the worksheet, as a whole or piece by piece (head, rows of cells,
// tail), and the shared string table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace selatan::xlsx {

class CellTable;
class SharedStrings;
class ZipWriter;

// Where the sheet's cells lie, for the dimension the worksheet declares: told each cell in row-major order.
class SheetBounds {
 public:
  void include(std::uint32_t row, std::uint32_t col) {
    if (cells_++ == 0) {
      first_row_ = row;
      first_col_ = last_col_ = col;
    } else if (col < first_col_) {
      first_col_ = col;
    } else if (col > last_col_) {
      last_col_ = col;
    }
    last_row_ = row;
  }
  // "A1" for no cells, the cell's reference for one, else "<first row, first column>:<last row, last column>".
  void append_dimension(std::string& out) const;

 private:
  std::uint64_t cells_ = 0;
  std::uint32_t first_row_ = 0, last_row_ = 0, first_col_ = 0, last_col_ = 0;
};

// The worksheet's XML before its first row, declaring the dimension.
void append_sheet_head(std::string& out, const SheetBounds& bounds);
// The worksheet's XML after its last row.
extern const std::string_view sheet_tail;

// <row r="…"> for a row counted from 0, and its end.
void append_row_start(std::string& out, std::uint32_t row);
inline constexpr std::string_view row_end = "</row>";

// One cell each, at a row and column counted from 0.
void append_shared_text_cell(std::string& out, std::uint32_t row, std::uint32_t col, std::uint32_t index);
void append_inline_text_cell(std::string& out, std::uint32_t row, std::uint32_t col, std::string_view text);
void append_number_cell(std::string& out, std::uint32_t row, std::uint32_t col, double value);
void append_integer_cell(std::string& out, std::uint32_t row, std::uint32_t col, std::int64_t value);
void append_date_cell(std::string& out, std::uint32_t row, std::uint32_t col, double serial);

// The table's worksheet, whole; expects a settled table (CellTable::settle).
void write_worksheet(ZipWriter& zip, const CellTable& table);

// The shared string table; uses: how many cells refer to it.
void write_shared_strings(ZipWriter& zip, const SharedStrings& strings, std::uint64_t uses);

}  // namespace selatan::xlsx
