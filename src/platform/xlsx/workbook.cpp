// An XLSX workbook with one worksheet, built in memory and written to its file in one pass.
#include "platform/xlsx/workbook.hpp"

#include "platform/xlsx/cell_table.hpp"
#include "platform/xlsx/cell_text.hpp"
#include "platform/xlsx/date_cell.hpp"
#include "platform/xlsx/package_file.hpp"
#include "platform/xlsx/replacing_file.hpp"
#include "platform/xlsx/sheet_xml.hpp"
#include "platform/xlsx/zip_writer.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace selatan::xlsx {

// Collects cells in memory and turns them into a package in one save. Each setter fills a Cell and
// hands it to the table with its kind; text goes into a store beside the cells, and the cell
// carries only its index there. save() opens the target first, settles the table, then streams the
// worksheet and the shared strings through one ZipWriter.
struct Workbook::Sheet {
  CellTable table;
};

Workbook::Workbook() : sheet_(std::make_unique<Sheet>()) {}
Workbook::~Workbook() = default;

void Workbook::text(int row, int col, std::string_view value) {
  Cell cell{};
  cell.index = fits_cell(value) ? sheet_->table.strings.intern(value)
                                : sheet_->table.strings.intern(cell_text(value));
  sheet_->table.add(row, col, CellKind::shared_text, cell);
}

void Workbook::number(int row, int col, double value) {
  if (!std::isfinite(value)) return;
  Cell cell{};
  cell.number = value;
  sheet_->table.add(row, col, CellKind::number, cell);
}

void Workbook::integer(int row, int col, std::int64_t value) {
  Cell cell{};
  cell.integer = value;
  sheet_->table.add(row, col, CellKind::integer, cell);
}

void Workbook::date_time(int row, int col, const Time& t) {
  DateCell value = date_cell(t);
  Cell cell{};
  if (auto* serial = std::get_if<double>(&value)) {
    cell.number = *serial;
    sheet_->table.add(row, col, CellKind::date, cell);
  } else if (auto* text = std::get_if<std::string>(&value)) {
    auto& texts = sheet_->table.inline_texts;
    cell.index = static_cast<std::uint32_t>(texts.size());
    // The index is the list's size before the push, so the text may be stored only when the table
    // takes the cell. With 2 texts held, the cell gets index 2 and its text becomes the third; a
    // refused cell leaves no stray text.
    if (sheet_->table.add(row, col, CellKind::inline_text, cell)) texts.push_back(std::move(*text));
  }
}

Result<void> Workbook::save(const std::string& path) { return save(path, std::time(nullptr)); }

Result<void> Workbook::save(const std::string& path, std::time_t stamp) {
  ReplacingFile file;
  if (auto opened = file.open(path); !opened) return opened;
  CellTable& table = sheet_->table;
  table.settle();
  // Counts the settled cells that refer to a shared text, not the distinct texts: three cells with
  // equal text make 3 uses of one entry.
  std::uint64_t uses = std::count_if(table.cells().begin(), table.cells().end(),
                                     [](const Cell& c) { return c.kind == CellKind::shared_text; });
  return write_package(file, stamp, [&](ZipWriter& zip) {
    write_worksheet(zip, table);
    write_shared_strings(zip, table.strings, uses);
  });
}

}  // namespace selatan::xlsx
