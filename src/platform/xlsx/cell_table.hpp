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
//
// Memory: memory_bytes() counts everything the table allocates that grows with its entries, its index as well
// as its texts: the texts' blocks (1 MiB each, a text past a quarter of one in a block of its own), the entries
// (16 bytes each, in chunks of 16,384) and the hash slots (4 bytes each, twice the entries or more, rounded up
// to a power of two). add_within() never lets it pass a bound, counting the moment the slots are rebuilt, when
// the old and the new ones are both held.
class SharedStrings {
 public:
  std::uint32_t intern(std::string_view text);
  // As intern, unless a new entry would take memory_bytes() past most_bytes, old and new slots counted
  // together while they are rebuilt: then nothing is added and only an equal text already in the table is
  // found.
  std::optional<std::uint32_t> add_within(std::string_view text, std::size_t most_bytes);
  // The entry of an equal text, if there is one; adds nothing.
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::size_t size() const { return count_; }
  std::size_t text_bytes() const { return text_bytes_; }  // the entries' texts together
  std::size_t memory_bytes() const;
  std::string_view operator[](std::uint32_t index) const {
    const Entry& e = entry(index);
    return {e.data, e.size};
  }

 private:
  struct Entry {
    const char* data;
    std::uint32_t size;
    std::uint32_t hash;
  };
  static constexpr std::size_t chunk_entries = 1 << 14;

  const Entry& entry(std::uint32_t index) const { return chunks_[index / chunk_entries][index % chunk_entries]; }
  // The slot holding an equal text, else the free slot where the text would go.
  std::size_t slot_of(std::string_view text, std::uint32_t hash) const;
  // What a new entry of this text adds to memory_bytes() at most, while it is added.
  std::size_t growth_for(std::string_view text) const;
  std::uint32_t add(std::string_view text, std::uint32_t hash);
  const char* store(std::string_view text);
  void grow();

  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::size_t count_ = 0;
  std::vector<std::uint32_t> slots_;  // entry index + 1, 0 when free; a power of two long, at most half full
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_bytes_ = 0;  // of blocks_ together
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
