// An XLSX workbook with one worksheet, "Sheet1", written as its rows come, in memory bounded however many rows
// there are.
//
//   Result<StreamedWorkbook> book = StreamedWorkbook::open(path);
//   if (!book) return book.failure();
//   book->start_row(0);
//   book->text(0, "Email");
//   book->start_row(1);
//   book->text(0, "budi@example.com");
//   book->integer(6, 5000000);
//   if (Result<void> saved = book->save(); !saved) ...
//
// Rows and columns count from 0 (row 0, column 0 is cell A1). Rows come in strictly increasing order, and the
// cells of a row in strictly increasing columns. A row at or before the last one started, or outside the sheet
// (rows 0..1048575), leaves its cells out; so does a cell at or left of its row's last cell, outside columns
// 0..16383, or of a value a cell cannot hold (a number that is not finite). A row without cells is not written.
// Cells take their values as Workbook's do and are written the same way.
//
// Memory: the rows' XML is held up to StreamLimits::window bytes. A workbook whose rows stay within it and
// whose texts all fit the shared string table is byte for byte the file Workbook writes for the same cells
// with the same stamp. Past the window the rows are deflated as they come into a spool beside the path (a file
// of a temporary name in the same folder that loses its name as soon as it is made), and spliced into the
// worksheet part at save. Texts go to the shared string table, equal texts sharing one entry, while it holds
// fewer than StreamLimits::shared_texts entries and fewer than StreamLimits::shared_text_bytes bytes of text,
// and while a new entry keeps all the table holds, its index as well as its texts, within
// StreamLimits::shared_table_bytes (SharedStrings::memory_bytes, at its peak while it grows); once it is full, a
// text already in it still shares its entry and any other is written inline in its cell (a text that would take
// the table past its memory alone is written inline too, while shorter ones may still find room).
//
// Failures, with <reason> the system's error text starting in lower case ("no such file or directory"):
//   open():  "file path length exceeds maximum limit 207 characters"   (a path of 208 bytes or more)
//            "open <path>: <reason>"   (the file cannot be created beside the path, e.g. a missing folder)
//   save():  "open <path>: <reason>"   (the spool cannot be created, or the path cannot take the file, e.g. a
//                                       folder stands there)
//            "write <path>: <reason>"  (a write to the file or the spool failed)
//            "sync <path>: <reason>", "close <path>: <reason>"
//            "save <path>: saved before"   (save is called once)
// A failure of the spool while rows are written leaves the cells after it out and is what save() reports.
// The file replaces an earlier one at the path only when it is whole: a failed save, or a workbook dropped
// unsaved, leaves any earlier file untouched and nothing of its own behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace selatan {
struct Time;
}

namespace selatan::xlsx {

class DiskRoom;

// Bytes of the rows' XML held in memory before they go to the spool.
inline constexpr std::size_t sheet_window_bytes = 1 << 20;
// The shared string table's bounds: entries, bytes of their texts together, and bytes of all it holds (the
// texts' blocks, the entries and the hash index).
inline constexpr std::size_t max_shared_texts = 1'000'000;
inline constexpr std::size_t max_shared_text_bytes = 16 << 20;
inline constexpr std::size_t max_shared_table_bytes = 24 << 20;

// What the workbook holds in memory at most (beyond zlib's state and the texts of one cell).
struct StreamLimits {
  std::size_t window = sheet_window_bytes;                // bytes of rows' XML
  std::size_t shared_texts = max_shared_texts;            // entries of the shared string table
  std::size_t shared_text_bytes = max_shared_text_bytes;  // bytes of the table's texts together
  std::size_t shared_table_bytes = max_shared_table_bytes;  // bytes of the table's memory, index included
};

class StreamedWorkbook {
 public:
  // Creates the file under a temporary name beside the path; errors as above. With a disk room, every write to
  // the spool or the file asks it first (one it refuses fails as "write <path>: no space left on device"), the
  // spool's bytes are given back as they are copied into the file, and the file is put in place through it; the
  // workbook holds the room until it is saved or dropped, and lets it go after its files.
  static Result<StreamedWorkbook> open(const std::string& path, StreamLimits limits = {},
                                       std::shared_ptr<DiskRoom> room = nullptr);

  // A workbook moved from is only fit to be dropped or assigned to.
  StreamedWorkbook(StreamedWorkbook&&) noexcept;
  StreamedWorkbook& operator=(StreamedWorkbook&&) noexcept;
  ~StreamedWorkbook();  // unsaved, removes what it wrote

  // Ends the current row and starts this one. False when the row does not follow the last one started or lies
  // outside the sheet: the cells given until the next row are then left out.
  bool start_row(int row);

  // Cells of the current row, as Workbook's text, number, integer and date_time.
  void text(int col, std::string_view value);
  void number(int col, double value);
  void integer(int col, std::int64_t value);
  void date_time(int col, const selatan::Time& t);

  // Writes the rest of the workbook and puts it in place at the path, creating the file or replacing it. The
  // file records the current time as its creation and its parts' modification time, or the stamp given.
  Result<void> save();
  Result<void> save(std::time_t stamp);

 private:
  struct Sheet;
  explicit StreamedWorkbook(std::unique_ptr<Sheet> sheet);
  std::unique_ptr<Sheet> sheet_;
};

}  // namespace selatan::xlsx
