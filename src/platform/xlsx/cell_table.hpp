// The cells of the sheet as written, in memory until the workbook is saved, with the shared string table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selatan::xlsx {

inline constexpr std::uint32_t max_rows = 1'048'576;
inline constexpr std::uint32_t max_cols = 16'384;

enum class CellKind : std::uint8_t {
  shared_text,  // index into the shared string table
  inline_text,  // index into CellTable::inline_texts
  number,
  integer,
  date,  // a serial day number shown with the date format
};

struct Cell {
  std::uint32_t row;
  std::uint16_t col;
  CellKind kind;
  union {
    double number;
    std::int64_t integer;
    std::uint32_t index;
  };
};

// Texts in order of first use; equal texts share one entry. The texts live in large blocks and are found
// through an open-addressing hash table: no allocation per text, and freeing is a handful of blocks.
class SharedStrings {
 public:
  std::uint32_t intern(std::string_view text);
  // The entry of an equal text, if there is one; adds nothing.
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::size_t size() const { return entries_.size(); }
  std::size_t text_bytes() const { return text_bytes_; }  // the entries' texts together
  std::string_view operator[](std::uint32_t index) const { return entries_[index].text; }

 private:
  struct Entry {
    std::string_view text;
    std::size_t hash;
  };
  // The slot holding an equal text, else the free slot where the text would go.
  std::size_t slot_of(std::string_view text, std::size_t hash) const;
  std::string_view store(std::string_view text);
  void grow();

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry index + 1, 0 when free; a power of two long, at most half full
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused tail of the last block
  std::size_t left_ = 0;
  std::size_t text_bytes_ = 0;
};

class CellTable {
 public:
  // False when the cell lies outside the sheet.
  bool add(int row, int col, CellKind kind, Cell value);

  // Puts the cells in row-major order, the last write to a cell replacing earlier ones.
  void settle();

  const std::vector<Cell>& cells() const { return cells_; }
  SharedStrings strings;
  std::vector<std::string> inline_texts;

 private:
  std::vector<Cell> cells_;
  bool ordered_ = true;  // cells_ strictly row-major, no cell twice
};

}  // namespace selatan::xlsx
