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
  void flush() {
    zip_.write(text_);
    text_.clear();
  }

 private:
  ZipWriter& zip_;
  std::string text_;
};

void append_column(std::string& out, std::uint32_t col) {
  char letters[3];
  int n = 0;
  for (std::uint32_t c = col + 1; c > 0; c = (c - 1) / 26) letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out += letters[--n];
}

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

void append_reference(std::string& out, std::uint32_t row, std::uint32_t col) {
  append_column(out, col);
  append_unsigned(out, row + 1);
}

// <t>text</t>, with xml:space="preserve" when white space at an end must survive.
void append_text_element(std::string& out, std::string_view text) {
  out += needs_space_preserve(text) ? "<t xml:space=\"preserve\">" : "<t>";
  append_xml_text(out, text);
  out += "</t>";
}

void append_cell(std::string& out, const Cell& cell, const CellTable& table) {
  out += "<c r=\"";
  append_reference(out, cell.row, cell.col);
  switch (cell.kind) {
    case CellKind::shared_text:
      out += "\" t=\"s\"><v>";
      append_unsigned(out, cell.index);
      out += "</v></c>";
      break;
    case CellKind::inline_text:
      out += "\" t=\"inlineStr\"><is>";
      append_text_element(out, table.inline_texts[cell.index]);
      out += "</is></c>";
      break;
    case CellKind::number:
      out += "\"><v>";
      append_decimal(out, cell.number);
      out += "</v></c>";
      break;
    case CellKind::integer:
      out += "\"><v>";
      append_integer(out, cell.integer);
      out += "</v></c>";
      break;
    case CellKind::date:
      out += "\" s=\"";
      append_unsigned(out, date_style);
      out += "\"><v>";
      append_decimal(out, cell.number);
      out += "</v></c>";
      break;
  }
}

}  // namespace

void write_worksheet(ZipWriter& zip, const CellTable& table) {
  const auto& cells = table.cells();
  zip.begin(worksheet_part);
  PartStream part(zip);
  std::string& out = part.text();
  out += opening;
  out += "<worksheet xmlns=\"";
  out += main_ns;
  out += "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><dimension ref=\"";
  if (cells.empty()) {
    out += "A1";
  } else {
    auto [first_col, last_col] = std::minmax_element(
        cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.col < b.col; });
    append_reference(out, cells.front().row, first_col->col);
    if (cells.size() > 1) {
      out += ':';
      append_reference(out, cells.back().row, last_col->col);
    }
  }
  out += "\"/><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>"
         "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
  for (std::size_t i = 0; i < cells.size();) {
    std::uint32_t row = cells[i].row;
    out += "<row r=\"";
    append_unsigned(out, row + 1);
    out += "\">";
    for (; i < cells.size() && cells[i].row == row; ++i) append_cell(out, cells[i], table);
    out += "</row>";
    part.maybe_flush();
  }
  out += "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
         "footer=\"0.3\"/></worksheet>";
  part.flush();
  zip.end();
}

void write_shared_strings(ZipWriter& zip, const CellTable& table) {
  std::size_t uses = std::count_if(table.cells().begin(), table.cells().end(),
                                   [](const Cell& c) { return c.kind == CellKind::shared_text; });
  zip.begin(shared_strings_part);
  PartStream part(zip);
  std::string& out = part.text();
  out += opening;
  out += "<sst xmlns=\"";
  out += main_ns;
  out += "\" count=\"";
  append_unsigned(out, uses);
  out += "\" uniqueCount=\"";
  append_unsigned(out, table.strings.size());
  out += "\">";
  for (std::uint32_t i = 0; i < table.strings.size(); ++i) {
    out += "<si>";
    append_text_element(out, table.strings[i]);
    out += "</si>";
    part.maybe_flush();
  }
  out += "</sst>";
  part.flush();
  zip.end();
}

}  // namespace selatan::xlsx
