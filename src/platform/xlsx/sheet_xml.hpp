// The cell-bearing parts of the package: the worksheet and the shared string table.
#pragma once

namespace selatan::xlsx {

class CellTable;
class ZipWriter;

// Both expect a settled table (CellTable::settle).
void write_worksheet(ZipWriter& zip, const CellTable& table);
void write_shared_strings(ZipWriter& zip, const CellTable& table);

}  // namespace selatan::xlsx
