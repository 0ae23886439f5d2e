// The worksheet part and the shared string table part, streamed into the archive.
#include "platform/xlsx/sheet_xml.hpp"

#include "platform/xlsx/cell_table.hpp"
#include "platform/xlsx/cell_text.hpp"
#include "platform/xlsx/decimal.hpp"
#include "platform/xlsx/package_parts.hpp"
#include "platform/xlsx/zip_writer.hpp"

#include <algorithm>
#include <string>

namespace selatan::xlsx {

namespace {

// The size from which text is handed on, 65536 bytes. It is checked between rows or table entries,
// so one long row can take the buffer past it; the doubled reserve leaves room for that.
constexpr std::size_t chunk = 1 << 16;
constexpr const char* opening =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Text of the XML being built, handed to the archive in chunks.
class PartStream {
 public:
  explicit PartStream(ZipWriter& zip) : zip_(zip) { text_.reserve(2 * chunk); }
  std::string& text() { return text_; }
  void maybe_flush() {
    if (text_.size() >= chunk) flush();
  }
  // Clears the string in place, so the reference given out by text() stays good across flushes.
  void flush() {
    zip_.write(text_);
    text_.clear();
  }

 private:
  ZipWriter& zip_;
  std::string text_;
};

// Column letters have no zero digit, so each step takes one off before dividing by 26. Column 25
// gives Z; column 27 starts with c = 28, yields B, then c = 1 yields A, and the letters are put
// out in reverse as AB. Three letters reach column 18277, beyond the sheet's last, 16383.
void append_column(std::string& out, std::uint32_t col) {
  char letters[3];
  int n = 0;
  for (std::uint32_t c = col + 1; c > 0; c = (c - 1) / 26) letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out += letters[--n];
}

// Fills the buffer from its end, as the lowest digit comes first. The largest 64-bit value has 20
// digits, which is the buffer's size, and the loop runs once even for 0, giving "0".
void append_unsigned(std::string& out, std::uint64_t v) {
  char buf[20];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, end);
}

// Row 9, column 27 becomes AB10: both count from 0 here and from 1 in the sheet.
void append_reference(std::string& out, std::uint32_t row, std::uint32_t col) {
  append_column(out, col);
  append_unsigned(out, row + 1);
}

// <c r="A1" and the attributes that follow the reference.
void append_cell_start(std::string& out, std::uint32_t row, std::uint32_t col, std::string_view attributes) {
  // The attributes must begin with the quote that closes r, and end with whatever opens the cell's
  // value.
  out += "<c r=\"";
  append_reference(out, row, col);
  out += attributes;
}

// <t>text</t>, with xml:space="preserve" when white space at an end must survive.
void append_text_element(std::string& out, std::string_view text) {
  out += needs_space_preserve(text) ? "<t xml:space=\"preserve\">" : "<t>";
  append_xml_text(out, text);
  out += "</t>";
}

// The index means two things: for shared text an entry of the shared string table, for inline text
// a place in this table's inline_texts. A date keeps its serial in number.
void append_cell(std::string& out, const Cell& cell, const CellTable& table) {
  switch (cell.kind) {
    case CellKind::shared_text:
      append_shared_text_cell(out, cell.row, cell.col, cell.index);
      break;
    case CellKind::inline_text:
      append_inline_text_cell(out, cell.row, cell.col, table.inline_texts[cell.index]);
      break;
    case CellKind::number:
      append_number_cell(out, cell.row, cell.col, cell.number);
      break;
    case CellKind::integer:
      append_integer_cell(out, cell.row, cell.col, cell.integer);
      break;
    case CellKind::date:
      append_date_cell(out, cell.row, cell.col, cell.number);
      break;
  }
}

}  // namespace

// Gives the corners of the smallest rectangle around the cells, which need not be cells
// themselves: D2 followed by A5 gives A2:D5.
void SheetBounds::append_dimension(std::string& out) const {
  if (cells_ == 0) {
    out += "A1";
    return;
  }
  append_reference(out, first_row_, first_col_);
  if (cells_ > 1) {
    out += ':';
    append_reference(out, last_row_, last_col_);
  }
}

void append_sheet_head(std::string& out, const SheetBounds& bounds) {
  out += opening;
  out += "<worksheet xmlns=\"";
  out += main_ns;
  out += "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><dimension ref=\"";
  bounds.append_dimension(out);
  out += "\"/><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>"
         "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
}

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to its source file.
const std::string_view sheet_tail =
    "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
    "footer=\"0.3\"/></worksheet>";

void append_row_start(std::string& out, std::uint32_t row) {
  out += "<row r=\"";
  append_unsigned(out, row + 1);
  out += "\">";
}

// The index counts from 0 in the XML too, unlike the row, so it is written without adding one.
void append_shared_text_cell(std::string& out, std::uint32_t row, std::uint32_t col, std::uint32_t index) {
  append_cell_start(out, row, col, "\" t=\"s\"><v>");
  append_unsigned(out, index);
  out += "</v></c>";
}

void append_inline_text_cell(std::string& out, std::uint32_t row, std::uint32_t col, std::string_view text) {
  append_cell_start(out, row, col, "\" t=\"inlineStr\"><is>");
  append_text_element(out, text);
  out += "</is></c>";
}

void append_number_cell(std::string& out, std::uint32_t row, std::uint32_t col, double value) {
  append_cell_start(out, row, col, "\"><v>");
  append_decimal(out, value);
  out += "</v></c>";
}

void append_integer_cell(std::string& out, std::uint32_t row, std::uint32_t col, std::int64_t value) {
  append_cell_start(out, row, col, "\"><v>");
  append_integer(out, value);
  out += "</v></c>";
}

// A date is a plain number in the XML; only the style index makes it show as a date.
void append_date_cell(std::string& out, std::uint32_t row, std::uint32_t col, double serial) {
  append_cell_start(out, row, col, "\" s=\"");
  append_unsigned(out, date_style);
  out += "\"><v>";
  append_decimal(out, serial);
  out += "</v></c>";
}

void write_worksheet(ZipWriter& zip, const CellTable& table) {
  const auto& cells = table.cells();
  SheetBounds bounds;
  // The dimension stands ahead of the rows in the XML, so the bounds need a pass of their own
  // before anything is written.
  for (const Cell& cell : cells) bounds.include(cell.row, cell.col);
  zip.begin(worksheet_part);
  PartStream part(zip);
  std::string& out = part.text();
  append_sheet_head(out, bounds);
  // The inner loop does the advancing and takes at least one cell each time. It relies on a row's
  // cells lying together: a row met again later would be opened twice. With no cells, sheetData
  // stays empty.
  for (std::size_t i = 0; i < cells.size();) {
    std::uint32_t row = cells[i].row;
    append_row_start(out, row);
    for (; i < cells.size() && cells[i].row == row; ++i) append_cell(out, cells[i], table);
    out += row_end;
    part.maybe_flush();
  }
  out += sheet_tail;
  part.flush();
  zip.end();
}

// If one text is used by three cells and another by one, count is 4 and uniqueCount is 2.
void write_shared_strings(ZipWriter& zip, const SharedStrings& strings, std::uint64_t uses) {
  zip.begin(shared_strings_part);
  PartStream part(zip);
  std::string& out = part.text();
  out += opening;
  out += "<sst xmlns=\"";
  out += main_ns;
  out += "\" count=\"";
  append_unsigned(out, uses);
  out += "\" uniqueCount=\"";
  append_unsigned(out, strings.size());
  out += "\">";
  // Entries go out in index order, since cells refer to a text by its position alone.
  for (std::uint32_t i = 0; i < strings.size(); ++i) {
    out += "<si>";
    append_text_element(out, strings[i]);
    out += "</si>";
    part.maybe_flush();
  }
  out += "</sst>";
  part.flush();
  zip.end();
}

}  // namespace selatan::xlsx
