// An XLSX workbook with one worksheet, written as its rows come: the rows' XML in a window of memory, then in the
// spool, the shared string table bounded.
#include "platform/xlsx/streamed_workbook.hpp"

#include "platform/xlsx/cell_table.hpp"
#include "platform/xlsx/cell_text.hpp"
#include "platform/xlsx/date_cell.hpp"
#include "platform/xlsx/disk_room.hpp"
#include "platform/xlsx/file_failure.hpp"
#include "platform/xlsx/file_io.hpp"
#include "platform/xlsx/package_file.hpp"
#include "platform/xlsx/package_parts.hpp"
#include "platform/xlsx/replacing_file.hpp"
#include "platform/xlsx/row_spool.hpp"
#include "platform/xlsx/sheet_xml.hpp"
#include "platform/xlsx/zip_writer.hpp"

#include <cmath>
#include <optional>

namespace selatan::xlsx {

struct StreamedWorkbook::Sheet {
  std::shared_ptr<DiskRoom> room;  // first: let go of after the files
  std::string path;
  StreamLimits limits;
  std::optional<ReplacingFile> file;
  std::optional<RowSpool> spool;  // from the first time the window overflows
  SharedStrings strings;
  std::uint64_t shared_uses = 0;  // cells that refer to the table
  SheetBounds bounds;
  std::string window;  // the rows' XML not yet in the spool
  std::int64_t row = -1;  // the row started last
  bool taking = false;  // the current row takes cells
  bool row_written = false;  // the current row's start is in the window
  std::int64_t last_col = -1;  // of the current row's cells
  std::optional<std::string> failure;  // the first failure; everything else is let go then
  bool saved = false;

  bool takes(int col) const { return taking && col > last_col && static_cast<std::uint32_t>(col) < max_cols; }

  // The window, ready for the cell at col, which takes() accepted.
  std::string& cell(int col) {
    if (!row_written) {
      append_row_start(window, static_cast<std::uint32_t>(row));
      row_written = true;
    }
    bounds.include(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col));
    last_col = col;
    return window;
  }

  void after_cell() {
    if (window.size() > limits.window) spill();
  }

  void end_row() {
    if (row_written) window += row_end;
    row_written = false;
    taking = false;
    last_col = -1;
  }

  bool shared_table_full() const {
    return strings.size() >= limits.shared_texts || strings.text_bytes() >= limits.shared_text_bytes;
  }

  // The window's rows into the spool.
  void spill() {
    if (!spool) {
      spool.emplace();
      if (auto opened = spool->open(path, room.get()); !opened) return give_up(opened.error());
    }
    try {
      spool->add(window);
    } catch (const WriteError& e) {
      return give_up(file_failure("write", path, e.errnum));
    }
    window.clear();
  }

  void give_up(std::string text) {
    failure = std::move(text);
    taking = false;
    release();
  }

  // Lets go of the files (removing what is not in place) and the memory.
  void release() {
    file.reset();
    spool.reset();
    window = std::string();
    strings = SharedStrings();
    room.reset();
  }

  void write_worksheet(ZipWriter& zip) {
    zip.begin(worksheet_part);
    std::string head;
    append_sheet_head(head, bounds);
    zip.write(head);
    if (spool) {
      spool->add(window);
      zip.splice(spool->finish());
      spool.reset();  // its bytes are in the file now
    } else {
      zip.write(window);
    }
    zip.write(sheet_tail);
    zip.end();
  }
};

StreamedWorkbook::StreamedWorkbook(std::unique_ptr<Sheet> sheet) : sheet_(std::move(sheet)) {}
StreamedWorkbook::StreamedWorkbook(StreamedWorkbook&&) noexcept = default;
StreamedWorkbook& StreamedWorkbook::operator=(StreamedWorkbook&&) noexcept = default;
StreamedWorkbook::~StreamedWorkbook() = default;

Result<StreamedWorkbook> StreamedWorkbook::open(const std::string& path, StreamLimits limits,
                                                std::shared_ptr<DiskRoom> room) {
  auto sheet = std::make_unique<Sheet>();
  sheet->room = std::move(room);
  sheet->path = path;
  sheet->limits = limits;
  sheet->file.emplace();
  if (auto opened = sheet->file->open(path); !opened) return opened.failure();
  return StreamedWorkbook(std::move(sheet));
}

bool StreamedWorkbook::start_row(int row) {
  Sheet& s = *sheet_;
  if (s.failure || s.saved) return false;
  s.end_row();
  if (row < 0 || static_cast<std::uint32_t>(row) >= max_rows || row <= s.row) return false;
  s.row = row;
  s.taking = true;
  return true;
}

void StreamedWorkbook::text(int col, std::string_view value) {
  Sheet& s = *sheet_;
  if (!s.takes(col)) return;
  std::string repaired;
  if (!fits_cell(value)) value = repaired = cell_text(value);
  std::optional<std::uint32_t> index = s.shared_table_full() ? s.strings.find(value)
                                                             : s.strings.add_within(value, s.limits.shared_table_bytes);
  auto row = static_cast<std::uint32_t>(s.row);
  std::string& out = s.cell(col);
  if (index) {
    append_shared_text_cell(out, row, static_cast<std::uint32_t>(col), *index);
    ++s.shared_uses;
  } else {
    append_inline_text_cell(out, row, static_cast<std::uint32_t>(col), value);
  }
  s.after_cell();
}

void StreamedWorkbook::number(int col, double value) {
  Sheet& s = *sheet_;
  if (!std::isfinite(value) || !s.takes(col)) return;
  append_number_cell(s.cell(col), static_cast<std::uint32_t>(s.row), static_cast<std::uint32_t>(col), value);
  s.after_cell();
}

void StreamedWorkbook::integer(int col, std::int64_t value) {
  Sheet& s = *sheet_;
  if (!s.takes(col)) return;
  append_integer_cell(s.cell(col), static_cast<std::uint32_t>(s.row), static_cast<std::uint32_t>(col), value);
  s.after_cell();
}

void StreamedWorkbook::date_time(int col, const Time& t) {
  Sheet& s = *sheet_;
  if (!s.takes(col)) return;
  DateCell value = date_cell(t);
  auto row = static_cast<std::uint32_t>(s.row);
  if (auto* serial = std::get_if<double>(&value))
    append_date_cell(s.cell(col), row, static_cast<std::uint32_t>(col), *serial);
  else if (auto* text = std::get_if<std::string>(&value))
    append_inline_text_cell(s.cell(col), row, static_cast<std::uint32_t>(col), *text);
  else
    return;
  s.after_cell();
}

Result<void> StreamedWorkbook::save() { return save(std::time(nullptr)); }

Result<void> StreamedWorkbook::save(std::time_t stamp) {
  Sheet& s = *sheet_;
  if (s.failure) return fail(*s.failure);
  if (s.saved) return fail("save " + s.path + ": saved before");
  s.end_row();
  s.saved = true;
  Result<void> written = write_package(*s.file, stamp, [&s](ZipWriter& zip) {
    s.write_worksheet(zip);
    write_shared_strings(zip, s.strings, s.shared_uses);
  }, s.room.get());
  s.release();
  return written;
}

}  // namespace selatan::xlsx
