// The cells of the sheet as written, and the shared string table.
#include "platform/xlsx/cell_table.hpp"

#include <algorithm>

namespace selatan::xlsx {

namespace {

// Text is packed into blocks of this size, 1 MiB. The slot count below starts at a power of two
// and only doubles, because probing masks the hash instead of dividing.
constexpr std::size_t block_size = 1 << 20;
constexpr std::size_t first_slots = 1024;

// Folds the upper half of the hash into the lower, so that the 32 bits kept depend on all of it.
std::uint32_t hash_of(std::string_view text) {
  const std::size_t h = std::hash<std::string_view>{}(text);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

// Linear probing: returns the slot that holds the text, or the empty one where it belongs. A slot
// holds the entry's index plus one, 0 meaning empty. The table must have slots and at least one
// empty, or the search for an absent text would never end.
std::size_t SharedStrings::slot_of(std::string_view text, std::uint32_t hash) const {
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t slot = slots_[i];
    if (slot == 0) return i;
    const Entry& e = entry(slot - 1);
    if (e.hash == hash && std::string_view(e.data, e.size) == text) return i;
  }
}

std::size_t SharedStrings::memory_bytes() const {
  return block_bytes_ + chunks_.size() * chunk_entries * sizeof(Entry) + slots_.size() * sizeof(std::uint32_t);
}

// Must mirror the conditions in store, add and grow. The doubled slot table counts whole, since
// the old one lives until grow has filled it: at 512 texts in 1024 slots, 2048 new slots add 8192
// bytes.
std::size_t SharedStrings::growth_for(std::string_view text) const {
  std::size_t more = 0;
  if (text.size() > left_) more += text.size() > block_size / 4 ? text.size() : block_size;
  if (count_ % chunk_entries == 0) more += chunk_entries * sizeof(Entry);
  if (count_ * 2 >= slots_.size()) more += (slots_.empty() ? first_slots : slots_.size() * 2) * sizeof(std::uint32_t);
  return more;
}

std::uint32_t SharedStrings::intern(std::string_view text) {
  // Grows at half full and before the search, as growing moves the slots; it also creates the
  // first table.
  if (count_ * 2 >= slots_.size()) grow();
  std::uint32_t hash = hash_of(text);
  std::size_t i = slot_of(text, hash);
  if (slots_[i] != 0) return slots_[i] - 1;
  std::uint32_t index = add(text, hash);
  slots_[i] = index + 1;
  return index;
}

std::optional<std::uint32_t> SharedStrings::add_within(std::string_view text, std::size_t most_bytes) {
  // A text already held costs nothing, so it is found even when the limit is reached.
  if (std::optional<std::uint32_t> found = find(text)) return found;
  if (memory_bytes() + growth_for(text) > most_bytes) return std::nullopt;
  return intern(text);
}

std::optional<std::uint32_t> SharedStrings::find(std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  std::uint32_t slot = slots_[slot_of(text, hash_of(text))];
  if (slot == 0) return std::nullopt;
  return slot - 1;
}

std::uint32_t SharedStrings::add(std::string_view text, std::uint32_t hash) {
  auto index = static_cast<std::uint32_t>(count_);
  if (count_ % chunk_entries == 0) chunks_.push_back(std::make_unique_for_overwrite<Entry[]>(chunk_entries));
  chunks_.back()[count_ % chunk_entries] = Entry{store(text), static_cast<std::uint32_t>(text.size()), hash};
  ++count_;
  text_bytes_ += text.size();
  return index;
}

// The returned pointer stays valid as more texts come, since blocks are never resized. A new
// shared block abandons the rest of the old one, less than a quarter block.
const char* SharedStrings::store(std::string_view text) {
  if (text.empty()) return nullptr;
  if (text.size() > left_) {
    // A text larger than a quarter block gets a block of its own; the current block stays in use.
    if (text.size() > block_size / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      block_bytes_ += text.size();
      std::copy(text.begin(), text.end(), blocks_.back().get());
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
    block_bytes_ += block_size;
    free_ = blocks_.back().get();
    left_ = block_size;
  }
  std::copy(text.begin(), text.end(), free_);
  const char* stored = free_;
  free_ += text.size();
  left_ -= text.size();
  return stored;
}

void SharedStrings::grow() {
  std::vector<std::uint32_t> slots(slots_.empty() ? first_slots : slots_.size() * 2, 0);
  std::size_t mask = slots.size() - 1;
  // Rehashes from the stored hashes without comparing texts, as the entries are all distinct.
  for (std::uint32_t index = 0; index < count_; ++index) {
    std::size_t i = entry(index).hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = index + 1;
  }
  slots_ = std::move(slots);
}

namespace {

bool before(const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; }

}  // namespace

// The range checks come before the narrowing casts, which would otherwise wrap a bad position into
// a valid one.
bool CellTable::add(int row, int col, CellKind kind, Cell value) {
  if (row < 0 || col < 0) return false;
  if (static_cast<std::uint32_t>(row) >= max_rows || static_cast<std::uint32_t>(col) >= max_cols) return false;
  value.row = static_cast<std::uint32_t>(row);
  value.col = static_cast<std::uint16_t>(col);
  value.kind = kind;
  // A repeated position also clears the flag, so that settle removes the duplicate.
  if (ordered_ && !cells_.empty() && !before(cells_.back(), value)) ordered_ = false;
  cells_.push_back(value);
  return true;
}

// Leaves the cells in row, then column order, one per position. For (0,1), (0,0), (0,1) it keeps
// (0,0) and the later (0,1).
void CellTable::settle() {
  if (ordered_) return;
  std::stable_sort(cells_.begin(), cells_.end(), before);
  // Of equal cells keep the last written, which stable sorting left last.
  std::vector<Cell> kept;
  kept.reserve(cells_.size());
  for (std::size_t i = 0; i < cells_.size(); ++i)
    if (i + 1 == cells_.size() || before(cells_[i], cells_[i + 1])) kept.push_back(cells_[i]);
  cells_ = std::move(kept);
  ordered_ = true;
}

}  // namespace selatan::xlsx
