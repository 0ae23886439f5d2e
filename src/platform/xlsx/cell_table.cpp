// The cells of the sheet as written, and the shared string table.
#include "platform/xlsx/cell_table.hpp"

#include <algorithm>

namespace selatan::xlsx {

namespace {

// Collects cells in the order they are added and gives each distinct text one index. intern()
// probes slots_ by hash and, for a new text, has store() copy the bytes into a block, whose
// address stays put when blocks_ or entries_ grows. add() clears ordered_ at the first cell that
// does not follow its predecessor, and settle() must then run before the cells can be read as
// sorted and unique.
constexpr std::size_t block_size = 1 << 20;

}  // namespace

// Linear probing: the loop ends because a free slot is always left, and the mask wraps the index
// because the length is a power of two. slots_ must not be empty.
std::size_t SharedStrings::slot_of(std::string_view text, std::size_t hash) const {
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t slot = slots_[i];
    if (slot == 0) return i;
    const Entry& e = entries_[slot - 1];
    if (e.hash == hash && e.text == text) return i;
  }
}

std::uint32_t SharedStrings::intern(std::string_view text) {
  // Grows before probing, since slot positions change: with 1024 slots, the call that finds 512
  // entries doubles them to 2048.
  if (entries_.size() * 2 >= slots_.size()) grow();
  std::size_t hash = std::hash<std::string_view>{}(text);
  std::size_t i = slot_of(text, hash);
  if (slots_[i] != 0) return slots_[i] - 1;
  auto index = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(Entry{store(text), hash});
  slots_[i] = index + 1;
  text_bytes_ += text.size();
  return index;
}

std::optional<std::uint32_t> SharedStrings::find(std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  std::uint32_t slot = slots_[slot_of(text, std::hash<std::string_view>{}(text))];
  if (slot == 0) return std::nullopt;
  return slot - 1;
}

std::string_view SharedStrings::store(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > left_) {
    // A text larger than a quarter block gets a block of its own; the current block stays in use.
    if (text.size() > block_size / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      std::copy(text.begin(), text.end(), blocks_.back().get());
      return {blocks_.back().get(), text.size()};
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
    free_ = blocks_.back().get();
    left_ = block_size;
  }
  std::copy(text.begin(), text.end(), free_);
  std::string_view stored{free_, text.size()};
  free_ += text.size();
  left_ -= text.size();
  return stored;
}

void SharedStrings::grow() {
  std::vector<std::uint32_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  std::size_t mask = slots.size() - 1;
  for (std::uint32_t index = 0; index < entries_.size(); ++index) {
    // Entries are distinct, so the stored hash and the first free slot suffice; no text is
    // compared.
    std::size_t i = entries_[index].hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = index + 1;
  }
  slots_ = std::move(slots);
}

namespace {

bool before(const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; }

}  // namespace

bool CellTable::add(int row, int col, CellKind kind, Cell value) {
  if (row < 0 || col < 0) return false;
  if (static_cast<std::uint32_t>(row) >= max_rows || static_cast<std::uint32_t>(col) >= max_cols) return false;
  value.row = static_cast<std::uint32_t>(row);
  value.col = static_cast<std::uint16_t>(col);
  value.kind = kind;
  // before() is strict, so writing the same cell twice in a row also clears the flag.
  if (ordered_ && !cells_.empty() && !before(cells_.back(), value)) ordered_ = false;
  cells_.push_back(value);
  return true;
}

void CellTable::settle() {
  if (ordered_) return;
  std::stable_sort(cells_.begin(), cells_.end(), before);
  // Of equal cells keep the last written, which stable sorting left last.
  std::vector<Cell> kept;
  kept.reserve(cells_.size());
  // Row 0 written as col 0 = 5, col 1 = 7, col 0 = 9 sorts to 5, 9, 7; the 5 is not before the 9
  // and is dropped.
  for (std::size_t i = 0; i < cells_.size(); ++i)
    if (i + 1 == cells_.size() || before(cells_[i], cells_[i + 1])) kept.push_back(cells_[i]);
  cells_ = std::move(kept);
  ordered_ = true;
}

}  // namespace selatan::xlsx
