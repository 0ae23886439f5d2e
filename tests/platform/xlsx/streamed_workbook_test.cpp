// Workbooks written row by row, saved to real files and read back: against the file Workbook writes for the same
// cells, through unzip and through a real spreadsheet reader, within and past the memory window, with the shared
// string table full, and when saving fails.
#include "platform/xlsx/streamed_workbook.hpp"

#include "platform/xlsx/cell_table.hpp"
#include "platform/xlsx/disk_room.hpp"
#include "platform/xlsx/workbook.hpp"
#include "saved_workbook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <span>
#include <variant>
#include <sys/resource.h>

using namespace selatan;
using namespace selatan::xlsx;
using namespace selatan::xlsx::testing;
using namespace std::chrono;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

// One time stamp for every file a test compares.
constexpr std::time_t stamp = 1'700'000'000;

using Value = std::variant<std::string, double, std::int64_t, Time>;

// A cell to write, in row-major order, with the text a spreadsheet reader shows for it (empty for a number).
struct Put {
  // Row and column count from zero, so {0, 0} is A1. The streamed writer takes rows only in
  // ascending order, so a list of these has to be sorted by row and then column.
  int row;
  int col;
  Value value;
  std::string shown;
};

void put_all(Workbook& book, const std::vector<Put>& cells) {
  for (const Put& c : cells)
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // The branches are if constexpr because the lambda is instantiated for each alternative
          // of the variant, and only the call that fits the type may be compiled.
          if constexpr (std::is_same_v<V, std::string>) book.text(c.row, c.col, v);
          if constexpr (std::is_same_v<V, double>) book.number(c.row, c.col, v);
          if constexpr (std::is_same_v<V, std::int64_t>) book.integer(c.row, c.col, v);
          if constexpr (std::is_same_v<V, Time>) book.date_time(c.row, c.col, v);
        },
        c.value);
}

// Starts each row the cells reach past the row already started; gives how many rows the book refused.
int put_all(StreamedWorkbook& book, std::span<const Put> cells, int started = -1) {
  int refused = 0;
  for (const Put& c : cells) {
    // The row is remembered even when start_row refuses it, so a refused row counts once however
    // many cells it has. Its cells are still handed to the book, which has to leave them out by
    // itself.
    if (c.row != started) {
      if (!book.start_row(c.row)) ++refused;
      started = c.row;
    }
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) book.text(c.col, v);
          if constexpr (std::is_same_v<V, double>) book.number(c.col, v);
          if constexpr (std::is_same_v<V, std::int64_t>) book.integer(c.col, v);
          if constexpr (std::is_same_v<V, Time>) book.date_time(c.col, v);
        },
        c.value);
  }
  return refused;
}

std::string reference(int row, int col) {
  std::string letters;
  // Column letters are base 26 without a zero digit, hence the c - 1 in both places. Column 27
  // starts with c = 28: 27 % 26 = 1 gives B, then c = 27 / 26 = 1 gives A in front, so the result
  // is AB.
  for (int c = col + 1; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
  return letters + std::to_string(row + 1);
}

// The text a reader shows for a date cell at midnight plus hour UTC: the ISO date-time of a date, or the
// RFC 3339 text of an inline text for a day before 1900.
std::string shown_date(int y, unsigned m, unsigned d, int hour) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:00:00%s", y, m, d, hour, y < 1900 ? "Z" : "");
  return buf;
}

// The export's sheet: a header row, then n consumers. Emails, legal names and photos are unique; the Nik, the
// names (some with blanks at an end) and the places repeat; every 997th birth date lies before 1900; every 7th
// salary lies beyond 2^53; every 10th selfie is an empty text.
std::vector<Put> konsumen_rows(int n) {
  const char* const headers[] = {"Email",      "Nik",    "Full_name", "Legal_name", "Place_birth",
                                 "Date_birth", "Salary", "Foto_ktp",  "Foto_selfie"};
  const char* const places[] = {"Jakarta", "Bandung", "Surabaya", "Medan", "Makassar"};
  std::vector<Put> cells;
  // Nine cells for each of the n rows and the header, so the vector never reallocates while it is
  // filled.
  cells.reserve(9 * (static_cast<std::size_t>(n) + 1));
  for (int col = 0; col < 9; ++col) cells.push_back({0, col, std::string(headers[col]), headers[col]});
  auto text = [&](int row, int col, std::string s) { cells.push_back({row, col, s, s}); };
  for (int i = 1; i <= n; ++i) {
    const std::string id = std::to_string(i);
    text(i, 0, "konsumen" + id + "@example.com");
    // Adding 10000 keeps the last part five digits wide, so each value has 16 digits, and i % 97
    // leaves 97 distinct values to repeat.
    text(i, 1, "31710000000" + std::to_string(10000 + i % 97));
    // Each third name begins with a blank; the others end in one and hold a tab inside. Both kinds
    // need their white space preserved in the file.
    text(i, 2, i % 3 == 0 ? " Budi " + std::to_string(i % 50) : "Sari\t" + std::to_string(i % 50) + " ");
    text(i, 3, "Legal Name " + id);
    text(i, 4, places[i % 5]);
    // The pre-1900 dates are kept at midnight; the others run through the hours of the day to
    // exercise the fraction of a date's number.
    int y = i % 997 == 0 ? 1899 : 1950 + i % 50, hour = i % 997 == 0 ? 0 : i % 24;
    // A day from 1 to 28 exists in each month, so no combination is an invalid date.
    unsigned m = 1 + i % 12, d = 1 + i % 28;
    cells.push_back({i, 5, utc(y, m, d, hours{hour}), shown_date(y, m, d, hour)});
    // For i = 7 this is 9007199254741000, past the range where a double holds each integer; a
    // writer that went through double would change the odd ones among them.
    std::int64_t salary = i % 7 == 0 ? 9'007'199'254'740'993 + i : 1'000'000 + std::int64_t{i} * 1000;
    cells.push_back({i, 6, salary, ""});
    text(i, 7, "https://example.com/ktp/" + id + ".jpg");
    // An empty text is still a cell of its own and is counted as one when the file is read back.
    text(i, 8, i % 10 == 0 ? "" : "https://example.com/selfie/" + id + ".jpg");
  }
  return cells;
}

// Checks that a reader reads back each cell as written, and nothing else.
void expect_read_back(const std::string& path, const std::vector<Put>& cells) {
  ReadWorkbook read = read_with_spreadsheet_reader(path);
  EXPECT_THAT(read.sheets, ElementsAre("Sheet1"));
  // This must come before the loop, because read.cells[ref] inserts an entry for a cell that is
  // absent. It is also the check that catches a missing empty text, which would otherwise compare
  // equal to a default ReadCell.
  EXPECT_EQ(read.cells.size(), cells.size());
  int wrong = 0;
  for (const Put& c : cells) {
    const std::string ref = reference(c.row, c.col);
    const ReadCell& cell = read.cells[ref];
    bool right;
    // The reader hands numbers over as doubles, so the expected integer is rounded the same way:
    // 2^53 + 1 counts as right when read as 2^53. The exact digits are covered by the tests that
    // compare the XML.
    if (auto* integer = std::get_if<std::int64_t>(&c.value))
      right = cell.type == "n" && cell.number == static_cast<double>(*integer);
    else if (auto* number = std::get_if<double>(&c.value))
      right = cell.type == "n" && cell.number == *number;
    else
      right = cell.text == c.shown;
    // Only the first ten mismatches are printed, so a fault that shifts a whole sheet does not
    // flood the log; wrong still counts the rest.
    if (!right && ++wrong <= 10)
      ADD_FAILURE() << ref << " reads back as " << cell.type << " " << cell.text << cell.number;
  }
  EXPECT_EQ(wrong, 0);
}

// The temporary file of the workbook being written, and its spool once the rows went past the window.
auto temporary_file(const std::string& folder) { return AllOf(StartsWith(folder + "/.xlsx-"), EndsWith(".tmp")); }
// The spool is unlinked while open, and Linux marks the target of such a descriptor with "
// (deleted)". It can therefore be seen through the process's descriptors but not in the folder's
// listing.
auto unnamed_spool(const std::string& folder) {
  return AllOf(StartsWith(folder + "/.xlsx-"), EndsWith(".rows (deleted)"));
}

}  // namespace

TEST(XlsxStreamedWorkbook, WithinTheWindowTheFileIsWorkbooksByteForByte) {
  // Longer than the 32767 characters a cell takes, so both writers have to cut it at the same
  // place.
  const std::string long_text(40000, 'a');
  const auto* jakarta = find_zone("Asia/Jakarta").value();
  // Only the two files are compared here, so shown stays empty. The list gathers the awkward
  // values: a NaN, a default Time, a year before zero, broken UTF-8, control characters and
  // repeated texts. Rows 3 and 4 are skipped. 17:00 UTC on 16 May is midnight of 17 May in
  // Jakarta, so a writer that used the UTC day would be a day off.
  const std::vector<Put> mixed = {
      {0, 0, std::string("Email"), ""},
      {0, 1, std::string("Nik"), ""},
      {1, 0, std::string("budi@example.com"), ""},
      {1, 1, std::string("3171000000000001"), ""},
      {1, 2, std::string("Budi "), ""},
      {1, 3, std::string("\tBudi Santoso\n"), ""},
      {1, 5, Time::in_zone(at(1990, 5, 16, 17h), jakarta), ""},
      {1, 6, std::int64_t{5'000'000}, ""},
      {1, 7, std::string(""), ""},
      {2, 0, std::string("sari@example.com"), ""},
      {2, 1, std::string("3171000000000001"), ""},
      {2, 2, std::string(" Sari"), ""},
      {2, 3, std::string("\r\nSari\r"), ""},
      {2, 4, std::string("Budi "), ""},
      {2, 5, utc(1899, 12, 31), ""},
      {2, 6, std::int64_t{9'007'199'254'740'993}, ""},
      {2, 8, std::string("a&b <c> bell\x07 _x0041_"), ""},
      {5, 1, 0.1, ""},
      {5, 2, 33010.0 + 7.0 / 24.0, ""},
      {5, 3, std::nan(""), ""},
      {5, 5, Time{}, ""},
      {5, 6, std::numeric_limits<std::int64_t>::min(), ""},
      {5, 7, long_text, ""},
      {5, 8, std::string("Budi\xFF"), ""},
      {5, 9, Time::with_offset(at(-1, 6, 1), seconds{0}), ""},
  };
  struct Case {
    const char* name;
    std::vector<Put> cells;
  } cases[] = {
      {"texts, numbers, integers and dates", mixed},
      {"the export's sheet, many rows", konsumen_rows(2000)},
      {"one cell away from A1", {{3, 2, std::string("only"), ""}}},
      {"no cells", {}},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const std::string streamed = folder.file("streamed.xlsx"), whole = folder.file("whole.xlsx");
    Result<StreamedWorkbook> book = StreamedWorkbook::open(streamed);
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(put_all(*book, c.cells), 0) << c.name;
    EXPECT_THAT(open_files_in(folder.path()), ElementsAre(temporary_file(folder.path()))) << c.name << ": no spool";
    // Both saves take the same stamp; times stored in the archive would otherwise make equal
    // workbooks differ.
    Result<void> saved = book->save(stamp);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    Workbook reference_book;
    put_all(reference_book, c.cells);
    Result<void> saved_whole = reference_book.save(whole, stamp);
    ASSERT_TRUE(saved_whole) << c.name << ": " << saved_whole.error();

    // Confirms the premise of the case: a sheet larger than the window would test the spooled path
    // instead. ASSERT stops the test there.
    ASSERT_LE(xml_part(whole, "xl/worksheets/sheet1.xml").size(), sheet_window_bytes) << c.name;
    const std::string bytes = file_bytes(streamed);
    EXPECT_FALSE(bytes.empty()) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary archives; the check
    // above keeps two empty reads from passing as equal.
    EXPECT_TRUE(bytes == file_bytes(whole)) << c.name << ": the files differ";
    EXPECT_THAT(folder.entries(), ElementsAre("streamed.xlsx", "whole.xlsx")) << c.name;
  }
}

TEST(XlsxStreamedWorkbook, PastTheWindowTheRowsGoThroughASpoolAndReadBackCellForCell) {
  TempFolder folder;
  const std::vector<Put> cells = konsumen_rows(50'000);
  const std::string path = folder.file("konsumen.xlsx");
  Result<StreamedWorkbook> book = StreamedWorkbook::open(path);
  ASSERT_TRUE(book) << book.error();
  // 50,001 rows of 9 cells are 450,009 cells, and half of that is 225,004 = 25,000 * 9 + 4. The
  // first half thus ends after the fourth cell of row 25,000, in the middle of a row.
  const std::size_t half = cells.size() / 2;
  const std::span<const Put> all(cells);
  EXPECT_EQ(put_all(*book, all.first(half)), 0);
  EXPECT_THAT(open_files_in(folder.path()),
              UnorderedElementsAre(temporary_file(folder.path()), unnamed_spool(folder.path())))
      << "the spool lies beside the file and has no name";
  EXPECT_THAT(folder.entries(), ElementsAre(StartsWith(".xlsx-")));
  // Moved, the workbook goes on inside the row the first half ended in.
  StreamedWorkbook moved = std::move(book).value();
  // Guards the split: if the number of cells changed so that the halves met at a row boundary, the
  // move would no longer happen inside a row.
  ASSERT_EQ(all[half - 1].row, all[half].row);
  // Passing the open row as already started keeps put_all from calling start_row for it again,
  // which the book would refuse, losing the rest of that row.
  EXPECT_EQ(put_all(moved, all.subspan(half), all[half - 1].row), 0);
  Result<void> saved = moved.save(stamp);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_THAT(folder.entries(), ElementsAre("konsumen.xlsx")) << "no temporary file or spool is left";
  EXPECT_THAT(open_files_in(folder.path()), IsEmpty());
  EXPECT_THAT(unzip_test(path), HasSubstr("No errors detected in compressed data"));

  // The parts hold the very XML the whole workbook in memory gives for the same cells.
  TempFolder elsewhere;
  Workbook whole;
  put_all(whole, cells);
  ASSERT_TRUE(whole.save(elsewhere.file("whole.xlsx"), stamp));
  const std::string sheet = xml_part(path, "xl/worksheets/sheet1.xml");
  // Guards against a larger window or smaller rows quietly turning this into a test of a few
  // spooled pieces.
  EXPECT_GT(sheet.size(), 8 * sheet_window_bytes) << "the rows outgrew the window many times over";
  EXPECT_THAT(sheet, HasSubstr("<dimension ref=\"A1:I50001\"/>"));
  EXPECT_TRUE(sheet == xml_part(elsewhere.file("whole.xlsx"), "xl/worksheets/sheet1.xml")) << "the sheets differ";
  EXPECT_EQ(xml_part(path, "xl/sharedStrings.xml"), xml_part(elsewhere.file("whole.xlsx"), "xl/sharedStrings.xml"));
  EXPECT_EQ(part_names(path), part_names(elsewhere.file("whole.xlsx")));

  expect_read_back(path, cells);
}

TEST(XlsxStreamedWorkbook, TextsPastTheSharedStringBoundAreInlineAndRepeatsStayShared) {
  struct Case {
    const char* name;
    StreamLimits limits;
    std::vector<std::string> texts;
    // One flag for each text: true when it is expected in the shared table, false when inline.
    // With two entries allowed, Jakarta and Bandung fill the table and " Medan " stays inline both
    // times. With 10 bytes, "12345", "6789" and "x" take 5 + 4 + 1 and fit exactly, so "y" goes
    // inline, while repeats of stored texts cost nothing. The 64-byte window in the last case
    // sends the rows through the spool as well.
    std::vector<bool> shared;
  } cases[] = {
      {"bound on entries",
       {.shared_texts = 2},
       {"Jakarta", "Bandung", "Jakarta", " Medan ", "Bandung", "Surabaya", " Medan "},
       {true, true, true, false, true, false, false}},
      {"bound on bytes of text",
       {.shared_text_bytes = 10},
       {"12345", "6789", "x", "12345", "y", "6789", "\tz"},
       {true, true, true, true, false, true, false}},
      {"bound on bytes, spooled rows",
       {.window = 64, .shared_text_bytes = 4},
       {"ab", "cd", "ef", "ab", "cd", "ef"},
       {true, true, false, true, true, false}},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const std::string path = folder.file("bound.xlsx");
    Result<StreamedWorkbook> book = StreamedWorkbook::open(path, c.limits);
    ASSERT_TRUE(book) << book.error();
    std::vector<Put> cells;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      int row = static_cast<int>(i);
      cells.push_back({row, 0, c.texts[i], c.texts[i]});
      // A number after each text shows that the row goes on correctly behind both a shared and an
      // inline cell.
      cells.push_back({row, 1, std::int64_t{row}, ""});
    }
    EXPECT_EQ(put_all(*book, cells), 0) << c.name;
    Result<void> saved = book->save(stamp);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    EXPECT_THAT(unzip_test(path), HasSubstr("No errors detected in compressed data")) << c.name;

    const std::string sheet = xml_part(path, "xl/worksheets/sheet1.xml");
    std::vector<std::string> table;  // the shared texts in order of first use
    std::size_t uses = 0;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      const std::string ref = reference(static_cast<int>(i), 0);
      const std::string& text = c.texts[i];
      if (c.shared[i]) {
        // Uses count repeats while the table does not: in the first case Jakarta and Bandung are
        // used twice each, giving count 4 and uniqueCount 2.
        ++uses;
        if (std::find(table.begin(), table.end(), text) == table.end()) table.push_back(text);
        // The cell holds the text's position in order of first use, so the second Jakarta points
        // at 0 again.
        auto index = std::find(table.begin(), table.end(), text) - table.begin();
        EXPECT_THAT(sheet, HasSubstr("<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>"))
            << c.name << " " << ref;
      } else {
        // front and back need a text that is not empty, which holds for these cases. The casts
        // matter because isspace is undefined for negative values.
        bool blank_end = std::isspace(static_cast<unsigned char>(text.front())) ||
                         std::isspace(static_cast<unsigned char>(text.back()));
        EXPECT_THAT(sheet, HasSubstr("<c r=\"" + ref + "\" t=\"inlineStr\"><is><t" +
                                     (blank_end ? " xml:space=\"preserve\"" : "") + ">" + text + "</t></is></c>"))
            << c.name << " " << ref;
      }
    }
    std::string sst_head =
        "count=\"" + std::to_string(uses) + "\" uniqueCount=\"" + std::to_string(table.size()) + "\">";
    std::string entries;
    for (const auto& text : table) entries += "<si><t>" + text + "</t></si>";
    // Head, entries and closing tag are matched as one piece, so an extra entry left behind by an
    // inline text would fail the test.
    EXPECT_THAT(xml_part(path, "xl/sharedStrings.xml"), HasSubstr(sst_head + entries + "</sst>")) << c.name;
    expect_read_back(path, cells);
  }
}

TEST(XlsxStreamedWorkbook, RowsAndCellsOutOfOrderAreLeftOut) {
  TempFolder folder;
  const std::string path = folder.file("order.xlsx");
  Result<StreamedWorkbook> book = StreamedWorkbook::open(path);
  ASSERT_TRUE(book) << book.error();
  EXPECT_FALSE(book->start_row(-1));
  EXPECT_TRUE(book->start_row(1));
  book->text(2, "kept");
  book->text(2, "same column again");
  book->text(1, "left of the last cell");
  // An infinite number is dropped without using up its column, so the 2.5 that follows still lands
  // in column 3.
  book->number(3, HUGE_VAL);
  book->number(3, 2.5);
  // Columns run from 0 to 16,383 (XFD), so this is the first one outside.
  book->text(16'384, "outside");
  // A refused start_row also ends the current row. Column 5 lies right of the last cell written,
  // so the next text would be accepted if row 1 were still open.
  EXPECT_FALSE(book->start_row(1));
  book->text(5, "in a row started twice");
  EXPECT_FALSE(book->start_row(0));
  book->text(0, "in an earlier row");
  EXPECT_TRUE(book->start_row(4));  // a row without cells
  // Rows run from 0 to 1,048,575. The refusal closes row 4, so the text after it may not slip in
  // there, yet the book still takes the valid last row.
  EXPECT_FALSE(book->start_row(1'048'576));
  book->text(0, "outside");
  EXPECT_TRUE(book->start_row(1'048'575));
  book->text(16'383, "last cell");
  ASSERT_TRUE(book->save(stamp));
  EXPECT_EQ(book->save(stamp).error(), "save " + path + ": saved before");

  const std::string sheet = xml_part(path, "xl/worksheets/sheet1.xml");
  // The dimension spans only cells that were kept: C2 is row 1, column 2, and the far corner is
  // the last cell of the sheet. The rejected cells in columns 0 and 1 do not widen it.
  EXPECT_THAT(sheet, HasSubstr("<dimension ref=\"C2:XFD1048576\"/>"));
  EXPECT_THAT(sheet, ::testing::Not(HasSubstr("<row r=\"5\"")));
  expect_read_back(path, {{1, 2, std::string("kept"), "kept"},
                          {1, 3, 2.5, ""},
                          {1'048'575, 16'383, std::string("last cell"), "last cell"}});
}

TEST(XlsxStreamedWorkbook, AFailedSaveGivesItsReasonAndLeavesNothingBehind) {
  TempFolder folder;
  const std::vector<Put> cells = konsumen_rows(20'000);
  std::filesystem::create_directory(folder.file("folder.xlsx"));
  const std::string earlier = folder.file("earlier.xlsx");
  {
    Result<StreamedWorkbook> book = StreamedWorkbook::open(earlier);
    ASSERT_TRUE(book) << book.error();
    // The first nine cells are the header row, enough for a small valid file whose bytes must
    // survive the failures below.
    put_all(*book, std::span(cells).first(9));
    ASSERT_TRUE(book->save());
  }
  const std::string before = file_bytes(earlier);
  const std::string base = folder.path() + "/";
  // The base, the n's and the five characters of .xlsx add up to 208, one over the limit. The
  // temporary folder's path has to be shorter than 203 characters, or the subtraction would wrap
  // around.
  const std::string too_long = base + std::string(208 - base.size() - 5, 'n') + ".xlsx";

  // Where the path cannot take a file at all, open says so.
  struct OpenCase {
    std::string path, error;
  } open_cases[] = {
      {folder.file("missing/x.xlsx"), "open " + folder.file("missing/x.xlsx") + ": no such file or directory"},
      {folder.file("earlier.xlsx/x.xlsx"), "open " + folder.file("earlier.xlsx/x.xlsx") + ": not a directory"},
      {too_long, "file path length exceeds maximum limit 207 characters"},
  };
  for (const auto& c : open_cases) {
    Result<StreamedWorkbook> book = StreamedWorkbook::open(c.path);
    ASSERT_FALSE(book) << c.path;
    EXPECT_EQ(book.error(), c.error);
  }

  // A folder where the file should go: found at save, after the rows went through the spool.
  {
    Result<StreamedWorkbook> book = StreamedWorkbook::open(folder.file("folder.xlsx"));
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(put_all(*book, cells), 0);
    EXPECT_THAT(open_files_in(folder.path()), ::testing::Contains(unnamed_spool(folder.path())));
    Result<void> saved = book->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "open " + folder.file("folder.xlsx") + ": is a directory");
  }

  // A file size limit makes the spool's or the file's writes fail part way: the earlier file stays as it was.
  {
    Result<StreamedWorkbook> book = StreamedWorkbook::open(earlier);
    ASSERT_TRUE(book) << book.error();
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write fail with "file too large" instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards.
    small.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    const int refused = put_all(*book, cells);
    Result<void> saved = book->save();
    // Limit and handler are restored before the checks, because ASSERT_FALSE may leave the
    // function and the limit would then apply to whatever the process writes next.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    // Writing a cell returns nothing, so a failed spool write shows through start_row, which
    // refuses the rows that follow; save then gives the reason.
    EXPECT_GT(refused, 0) << "the spool's failure ends the rows";
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "write " + earlier + ": file too large");
    EXPECT_EQ(book->save().error(), "write " + earlier + ": file too large") << "the failure stays";
  }

  EXPECT_TRUE(file_bytes(earlier) == before) << "the earlier file is untouched";
  EXPECT_THAT(folder.entries(), ElementsAre("earlier.xlsx", "folder.xlsx"));
  EXPECT_TRUE(std::filesystem::is_empty(folder.file("folder.xlsx")));
  // The books above live in inner blocks and are destroyed by now, so a descriptor still open here
  // would be a leak.
  EXPECT_THAT(open_files_in(folder.path()), IsEmpty()) << "no spool stays open";
}

namespace {

// A disk room of a fixed size that records what the workbook holds on disk by its account, at most and now.
class CountingRoom final : public DiskRoom {
 public:
  explicit CountingRoom(std::uint64_t size) : size_(size) {}
  bool take(std::uint64_t bytes) override {
    if (held + bytes > size_) return false;
    held += bytes;
    peak = std::max(peak, held);
    return true;
  }
  void give(std::uint64_t bytes) override {
    EXPECT_LE(bytes, held) << "gives back more than it took";
    held -= std::min(bytes, held);
  }
  Result<void> place(const std::function<Result<void>()>& rename) override {
    ++placed;
    return rename();
  }
  std::uint64_t held = 0, peak = 0;
  int placed = 0;

 private:
  std::uint64_t size_;
};

}  // namespace

// With a disk room, every byte the spool and the file take is asked for first, the spool's are given back as they
// are copied into the file (so that the export takes about its file's size on disk at its peak, not twice that),
// and a room too small for the workbook fails it as a full disk would, leaving nothing behind.
TEST(XlsxStreamedWorkbook, EveryWriteAsksItsDiskRoomAndTheSpoolIsFreedAsItIsCopied) {
  const std::vector<Put> cells = konsumen_rows(20'000);
  std::uint64_t file_size = 0;
  {
    TempFolder folder;
    const std::string path = folder.file("room.xlsx");
    auto room = std::make_shared<CountingRoom>(std::uint64_t{1} << 30);
    Result<StreamedWorkbook> book = StreamedWorkbook::open(path, {}, room);
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(put_all(*book, cells), 0);
    EXPECT_THAT(open_files_in(folder.path()), ::testing::Contains(unnamed_spool(folder.path())));
    const std::uint64_t spooled = room->held;
    ASSERT_TRUE(book->save(stamp));
    file_size = std::filesystem::file_size(path);
    EXPECT_GT(spooled, file_size / 2) << "the rows went through the spool";
    EXPECT_EQ(room->held, file_size) << "the file's bytes, the spool's given back";
    EXPECT_LE(room->peak, file_size + 2 * (256 << 10)) << "the spool was freed as it was copied";
    EXPECT_EQ(room->placed, 1);
    expect_read_back(path, cells);
  }
  for (std::uint64_t size : {file_size / 4, file_size - 1}) {
    TempFolder folder;
    const std::string path = folder.file("room.xlsx");
    auto room = std::make_shared<CountingRoom>(size);
    Result<StreamedWorkbook> book = StreamedWorkbook::open(path, {}, room);
    ASSERT_TRUE(book) << book.error();
    put_all(*book, cells);
    Result<void> saved = book->save(stamp);
    ASSERT_FALSE(saved) << size;
    EXPECT_EQ(saved.error(), "write " + path + ": no space left on device");
    EXPECT_EQ(room->placed, 0);
    EXPECT_THAT(folder.entries(), IsEmpty()) << "no file, no temporary";
    EXPECT_THAT(open_files_in(folder.path()), IsEmpty()) << "no spool";
  }
}

// The table's memory counts its index (entries and hash slots) as well as its texts, and a table bounded by it
// never holds more, however many distinct texts come; the texts it took are found, the rest are not added.
TEST(XlsxSharedStrings, ItsMemoryCountsItsIndexAndStaysWithinItsBound) {
  constexpr std::size_t bound = 6 << 20;
  SharedStrings table;
  std::size_t added = 0, refused = 0, most = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    const std::string text = "konsumen" + std::to_string(i) + "@example.com";
    std::optional<std::uint32_t> index = table.add_within(text, bound);
    most = std::max(most, table.memory_bytes());
    if (!index) {
      ++refused;
      continue;
    }
    EXPECT_EQ(*index, added) << "a new text takes the next entry";
    ++added;
  }
  EXPECT_LE(most, bound);
  EXPECT_GT(added, 50'000u);
  EXPECT_LT(added, 1'000'000u);
  EXPECT_EQ(added + refused, 1'000'000u);
  EXPECT_EQ(table.size(), added);
  // Each entry costs its text, 16 bytes of entry and at least 8 bytes of slots (twice as many as entries, 4 each).
  EXPECT_GE(table.memory_bytes(), table.text_bytes() + added * (16 + 8));
  EXPECT_EQ(table.add_within("konsumen0@example.com", bound), std::optional<std::uint32_t>(0))
      << "a text in the table is found after the bound";
  EXPECT_EQ(table[static_cast<std::uint32_t>(added - 1)], "konsumen" + std::to_string(added - 1) + "@example.com");
  EXPECT_FALSE(table.find("konsumen" + std::to_string(added) + "@example.com"));
}

// A workbook's table stops at its memory bound: later texts are inline, the file reads back cell for cell.
TEST(XlsxStreamedWorkbook, TextsPastTheTablesMemoryBoundAreInline) {
  TempFolder folder;
  const std::string path = folder.file("memory.xlsx");
  Result<StreamedWorkbook> book = StreamedWorkbook::open(path, {.shared_table_bytes = 2 << 20});
  ASSERT_TRUE(book) << book.error();
  std::vector<Put> cells;
  for (int row = 0; row < 60'000; ++row) {
    const std::string text = "distinct text " + std::to_string(row);
    cells.push_back({row, 0, text, text});
  }
  EXPECT_EQ(put_all(*book, cells), 0);
  ASSERT_TRUE(book->save(stamp));
  const std::string sst = xml_part(path, "xl/sharedStrings.xml");
  const auto from = sst.find("uniqueCount=\"") + 13;
  const int unique = std::stoi(sst.substr(from, sst.find('"', from) - from));
  EXPECT_GT(unique, 10'000);
  EXPECT_LT(unique, 60'000);
  const std::string sheet = xml_part(path, "xl/worksheets/sheet1.xml");
  EXPECT_THAT(sheet, HasSubstr("<c r=\"A" + std::to_string(unique) + "\" t=\"s\"><v>" + std::to_string(unique - 1) +
                               "</v></c>"));
  EXPECT_THAT(sheet, HasSubstr("<c r=\"A" + std::to_string(unique + 1) + "\" t=\"inlineStr\"><is><t>distinct text " +
                               std::to_string(unique) + "</t></is></c>"));
  expect_read_back(path, cells);
}
