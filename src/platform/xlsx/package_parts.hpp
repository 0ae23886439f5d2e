// The fixed parts of the workbook package: content types, relationships, document properties, the workbook
// with its one sheet "Sheet1", and the styles.
#pragma once

#include <cstdint>
#include <ctime>

namespace selatan::xlsx {

class ZipWriter;

// Where the cell-bearing parts go.
inline constexpr const char* worksheet_part = "xl/worksheets/sheet1.xml";
inline constexpr const char* shared_strings_part = "xl/sharedStrings.xml";

// The cell format of date cells: built-in number format 22, everything else as the default format 0.
inline constexpr std::uint32_t date_style = 1;

// Writes every part except the worksheet and the shared strings; created: the document's creation time.
void write_fixed_parts(ZipWriter& zip, std::time_t created);

}  // namespace selatan::xlsx
