// An XLSX workbook with one worksheet, built in memory and written to its file in one pass.
#include "platform/xlsx/workbook.hpp"

#include "platform/time/time.hpp"
#include "platform/xlsx/cell_table.hpp"
#include "platform/xlsx/cell_text.hpp"
#include "platform/xlsx/package_parts.hpp"
#include "platform/xlsx/replacing_file.hpp"
#include "platform/xlsx/serial_day.hpp"
#include "platform/xlsx/sheet_xml.hpp"
#include "platform/xlsx/zip_writer.hpp"

#include <cmath>
#include <ctime>

namespace selatan::xlsx {

namespace {

constexpr std::size_t max_path_bytes = 207;
constexpr const char* path_too_long = "file path length exceeds maximum limit 207 characters";

}  // namespace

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
  Cell cell{};
  if (auto serial = serial_day(t)) {
    cell.number = *serial;
    sheet_->table.add(row, col, CellKind::date, cell);
    return;
  }
  Result<std::string> written = rfc3339(t);
  if (!written) return;
  std::string text = std::move(written).value();
  auto& texts = sheet_->table.inline_texts;
  cell.index = static_cast<std::uint32_t>(texts.size());
  if (sheet_->table.add(row, col, CellKind::inline_text, cell)) texts.push_back(std::move(text));
}

Result<void> Workbook::save(const std::string& path) {
  if (path.size() > max_path_bytes) return fail(path_too_long);
  ReplacingFile file;
  if (auto opened = file.open(path); !opened) return opened;
  try {
    sheet_->table.settle();
    std::time_t now = std::time(nullptr);
    ZipWriter zip(file.fd(), now);
    write_fixed_parts(zip, now);
    write_worksheet(zip, sheet_->table);
    write_shared_strings(zip, sheet_->table);
    zip.finish();
  } catch (const ZipWriteError& e) {
    return fail("write " + path + ": " + system_reason(e.errnum));
  }
  return file.commit();
}

}  // namespace selatan::xlsx
