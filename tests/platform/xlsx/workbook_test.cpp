// Workbooks saved to real files, read back as their XML parts and through a real spreadsheet reader.
#include "platform/xlsx/workbook.hpp"

#include "platform/time/time.hpp"
#include "saved_workbook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

using namespace selatan;
using namespace selatan::xlsx;
using namespace selatan::xlsx::testing;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// What saving reports: nothing once the file is in place, else the failure's text.
std::optional<std::string> save_outcome(xlsx::Workbook& book, const std::string& path) {
  // Folding the result into an optional lets a test compare it in one step, with `nullopt` for
  // success or with the exact error text, and a mismatch prints that text.
  auto saved = book.save(path);
  if (saved) return std::nullopt;
  return saved.error();
}

// The element of one cell in the sheet XML (<c r="A1" ...>...</c>), empty when the sheet has no such cell.
std::string cell_xml(const std::string& sheet, const std::string& ref) {
  // The closing quote is part of the search, so a lookup of A1 can't land on A10.
  auto start = sheet.find("<c r=\"" + ref + "\"");
  if (start == std::string::npos) return "";
  auto end = sheet.find("</c>", start);
  // Adding 4 keeps the closing `</c>` in the result, so tests can compare the whole element,
  // attributes included.
  return sheet.substr(start, end + 4 - start);
}

// The <si> entries of the shared string table, each without its <si> tags.
std::vector<std::string> shared_entries(const std::string& sst) {
  std::vector<std::string> entries;
  // The search resumes at the closing tag just found, which `<si>` can't match, so each entry is
  // taken once and in table order. The order matters to tests that list the entries exactly.
  for (auto pos = sst.find("<si>"); pos != std::string::npos; pos = sst.find("<si>", pos)) {
    auto end = sst.find("</si>", pos);
    entries.push_back(sst.substr(pos + 4, end - pos - 4));
    pos = end;
  }
  return entries;
}

// Nine names for columns A to I, used as the expected values too when the header row is read back.
const char* const headers[] = {"Email",    "Nik",    "Full_name", "Legal_name", "Place_birth",
                               "Date_birth", "Salary", "Foto_ktp",  "Foto_selfie"};

}  // namespace

// Checks one saved file twice: as raw XML, which shows how values are stored, and through the
// reader, which shows what a user would get. The raw half catches things the reader hides, such as
// duplicate shared strings.
TEST(XlsxWorkbook, SheetOneWithTextsNumbersAndSharedStrings) {
  TempFolder folder;
  Workbook book;
  for (int col = 0; col < 9; ++col) book.text(0, col, headers[col]);
  // Two rows that share their Nik and place; blanks at the ends, an empty text.
  const char* row2[] = {"budi@example.com", "3171000000000001", "Budi ", "\tBudi Santoso\n", "Jakarta"};
  // The second name has carriage returns and a line feed, which XML parsers would normalise if
  // written raw, and the first has a leading blank that needs `xml:space`.
  const char* row3[] = {"sari@example.com", "3171000000000001", " Sari", "\r\nSari\r", "Jakarta"};
  for (int col = 0; col < 5; ++col) {
    book.text(1, col, row2[col]);
    book.text(2, col, row3[col]);
  }
  book.number(1, 6, 5000000);
  // The largest 64-bit signed integer. A double can't hold it exactly, so a detour through
  // floating point would change the digits checked in G3 below.
  book.integer(2, 6, 9223372036854775807);
  // An empty text must still produce a cell, unlike F2, which is never written.
  book.text(1, 7, "");
  book.text(2, 7, "https://example.com/ktp/2.jpg");
  std::string path = folder.file("konsumen.xlsx");
  ASSERT_EQ(save_outcome(book, path), std::nullopt);

  // The exact list means that adding or dropping a part in the package fails here.
  EXPECT_THAT(part_names(path),
              ElementsAre("[Content_Types].xml", "_rels/.rels", "docProps/app.xml", "docProps/core.xml",
                          "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml", "xl/styles.xml", "xl/workbook.xml",
                          "xl/worksheets/sheet1.xml"));
  EXPECT_NE(xml_part(path, "xl/workbook.xml").find("<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>"),
            std::string::npos);

  std::string sheet = xml_part(path, "xl/worksheets/sheet1.xml");
  std::string sst = xml_part(path, "xl/sharedStrings.xml");
  auto entries = shared_entries(sst);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "<t>3171000000000001</t>"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "<t>Jakarta</t>"), 1);
  // Cutting each element at its first `>` removes the differing references B2 and B3 and leaves
  // the content, which is equal only if both cells hold the same table index. A missing cell would
  // make `substr` throw instead of comparing equal.
  EXPECT_EQ(cell_xml(sheet, "B2").substr(cell_xml(sheet, "B2").find('>')),
            cell_xml(sheet, "B3").substr(cell_xml(sheet, "B3").find('>')))
      << "equal texts point at one entry";
  // `count` is the number of text cells, 9 headers + 5 + 5 + the 2 in column H = 21, repeats
  // included, while `uniqueCount` is the number of entries. The repeated Nik and place make the
  // second one smaller.
  EXPECT_NE(sst.find("count=\"21\" uniqueCount=\"" + std::to_string(entries.size()) + "\""), std::string::npos) << sst;
  EXPECT_THAT(entries, ::testing::Contains("<t xml:space=\"preserve\">Budi </t>"));
  // Carriage returns have to appear as character references, because a parser turns a raw one into
  // a line feed. The line feed itself can stay as it is.
  EXPECT_THAT(entries, ::testing::Contains("<t xml:space=\"preserve\">&#xD;\nSari&#xD;</t>"));
  EXPECT_THAT(entries, ::testing::Contains("<t></t>"));
  EXPECT_EQ(cell_xml(sheet, "G2"), "<c r=\"G2\"><v>5000000</v></c>");
  EXPECT_EQ(cell_xml(sheet, "G3"), "<c r=\"G3\"><v>9223372036854775807</v></c>");
  EXPECT_NE(sheet.find("<dimension ref=\"A1:I3\"/>"), std::string::npos);

  ReadWorkbook read = read_with_spreadsheet_reader(path);
  EXPECT_THAT(read.sheets, ElementsAre("Sheet1"));
  for (int col = 0; col < 9; ++col) {
    std::string ref = std::string(1, static_cast<char>('A' + col)) + "1";
    EXPECT_EQ(read.cells[ref].type, "s") << ref;
    EXPECT_EQ(read.cells[ref].text, headers[col]) << ref;
  }
  for (int col = 0; col < 5; ++col) {
    std::string col_letter(1, static_cast<char>('A' + col));
    EXPECT_EQ(read.cells[col_letter + "2"].text, row2[col]);
    EXPECT_EQ(read.cells[col_letter + "3"].text, row3[col]);
  }
  EXPECT_EQ(read.cells["G2"].type, "n");
  EXPECT_EQ(read.cells["G2"].number, 5000000);
  EXPECT_EQ(read.cells["G2"].format, "General");
  ASSERT_TRUE(read.cells.count("H2")) << "an empty text is still a cell";
  EXPECT_EQ(read.cells["H2"].type, "s");
  EXPECT_EQ(read.cells["H2"].text, "");
  EXPECT_EQ(read.cells.count("F2"), 0u);
  EXPECT_EQ(read.cells.size(), 9u + 7u + 7u);
}

// The limit is 32767 characters, counted as code points and not as bytes or UTF-16 units, and a
// cut never splits a character.
TEST(XlsxWorkbook, LongTextsAreCutAtWholeCharacters) {
  TempFolder folder;
  // Two bytes and four bytes in UTF-8. The second also takes two UTF-16 units, so it tells a count
  // of units from a count of code points.
  const std::string e_acute = "\xC3\xA9", grin = "\xF0\x9F\x98\x80";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in, out;
  } cases[] = {
      {repeat("a", 40000), repeat("a", 32767)},
      {repeat("a", 32767), repeat("a", 32767)},
      {repeat(e_acute, 32768), repeat(e_acute, 32767)},
      {repeat("a", 32766) + grin + "tail", repeat("a", 32766) + grin},
      {"Budi\xFF", "Budi\xEF\xBF\xBD"},
  };
  Workbook book;
  int row = 0;
  for (const auto& c : cases) book.text(row++, 0, c.in);
  std::string path = folder.file("long.xlsx");
  ASSERT_EQ(save_outcome(book, path), std::nullopt);
  ReadWorkbook read = read_with_spreadsheet_reader(path);
  row = 0;
  for (const auto& c : cases) {
    // Writing counts rows from 0 and cell references count from 1, hence the increment before use.
    std::string ref = "A" + std::to_string(++row);
    // The sizes are compared first and the texts only as a boolean, so a failure doesn't print two
    // strings of 32767 characters.
    EXPECT_EQ(read.cells[ref].text.size(), c.out.size()) << ref;
    EXPECT_TRUE(read.cells[ref].text == c.out) << ref;
  }
}

// Each number is written with the fewest digits that read back as the same double, and in plain
// notation even where an exponent would be shorter.
TEST(XlsxWorkbook, NumbersAreShortestDecimalsWithoutExponent) {
  TempFolder folder;
  struct Case {
    double in;
    const char* xml;
  } cases[] = {
      {5000000, "5000000"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {33010.0 + 7.0 / 24.0, "33010.291666666664"},
      {1e20, "100000000000000000000"}, {1.5e-7, "0.00000015"},
  };
  Workbook book;
  int row = 0;
  for (const auto& c : cases) book.number(row++, 1, c.in);
  // After the six cases `row` is 6, so these two go to B7 and C7. Neither value has a decimal
  // form, and the cells must be left out without making the save fail.
  book.number(row, 1, std::nan(""));
  book.number(row, 2, HUGE_VAL);
  std::string path = folder.file("numbers.xlsx");
  ASSERT_EQ(save_outcome(book, path), std::nullopt);
  std::string sheet = xml_part(path, "xl/worksheets/sheet1.xml");
  ReadWorkbook read = read_with_spreadsheet_reader(path);
  row = 0;
  for (const auto& c : cases) {
    std::string ref = "B" + std::to_string(++row);
    EXPECT_EQ(cell_xml(sheet, ref), "<c r=\"" + ref + "\"><v>" + c.xml + "</v></c>");
    EXPECT_EQ(read.cells[ref].type, "n") << ref;
    // Exact equality is meant here: shortest digits still have to restore every bit of the double.
    EXPECT_EQ(read.cells[ref].number, c.in) << ref;
  }
  EXPECT_EQ(cell_xml(sheet, "B" + std::to_string(row + 1)), "") << "not-a-number writes no cell";
  EXPECT_EQ(cell_xml(sheet, "C" + std::to_string(row + 1)), "") << "infinity writes no cell";
}

// The wall clock of a time, not its UTC instant, decides the serial. Serials count days with 1 for
// 1900-01-01, and times that would give zero or less are written as RFC 3339 text.
TEST(XlsxWorkbook, DatesAreSerialsWithFormat22AndEarlierTimesText) {
  TempFolder folder;
  auto* jakarta = find_zone("Asia/Jakarta").value();
  ASSERT_TRUE(jakarta);
  struct Case {
    const char* name;
    Time t;
    const char* serial;  // the value text of a date cell, or null for a text cell
    const char* text;    // the text of a text cell, or the date-time openpyxl reads
  } cases[] = {
      {"midnight in Jakarta", Time::in_zone(at(1990, 5, 16, 17h), jakarta), "33010", "1990-05-17T00:00:00"},
      {"midnight UTC shown at +07:00", Time::with_offset(at(1990, 5, 17), hours{7}), "33010.291666666664",
       "1990-05-17T07:00:00"},
      {"first day after the phantom leap day", utc(1900, 3, 1), "61", "1900-03-01T00:00:00"},
      {"last day of February 1900", utc(1900, 2, 28), "59", "1900-02-28T00:00:00"},
      {"first day", utc(1900, 1, 1), "1", "1900-01-01T00:00:00"},
      {"noon of the day before", utc(1899, 12, 31, 12h), "0.5", nullptr},
      {"wall clock west of UTC", Time::with_offset(at(1900, 1, 1), -hours{5}), "0.7916666666666666", nullptr},
      {"the start of the system", utc(1899, 12, 31), nullptr, "1899-12-31T00:00:00Z"},
      {"the zero time", Time{}, nullptr, "0001-01-01T00:00:00Z"},
      {"early wall clock west of UTC", Time::with_offset(at(1899, 12, 31, 4h), -hours{5}), nullptr,
       "1899-12-30T23:00:00-05:00"},
  };
  Workbook book;
  // Rows start at index 1 and column 5 is F, so the cases fill F2 to F11 and the time without a
  // text would be F12.
  int row = 1;
  for (const auto& c : cases) book.date_time(row++, 5, c.t);
  book.date_time(row, 5, Time::with_offset(at(-1, 6, 1), seconds{0}));  // no RFC 3339 text: no cell
  std::string path = folder.file("dates.xlsx");
  ASSERT_EQ(save_outcome(book, path), std::nullopt);

  std::string styles = xml_part(path, "xl/styles.xml");
  // Starting at `cellXfs` skips any `xf` elements of earlier lists. The search then steps past the
  // first `xf`, because `s="1"` is a zero-based index and means the second.
  auto xfs = styles.substr(styles.find("<cellXfs"));
  auto date_xf = xfs.substr(xfs.find("<xf ", xfs.find("<xf ") + 1));
  EXPECT_THAT(date_xf.substr(0, date_xf.find("/>")), ::testing::HasSubstr("numFmtId=\"22\""))
      << "cell format 1 (s=\"1\") shows number format 22";
  std::string sheet = xml_part(path, "xl/worksheets/sheet1.xml");
  // Early dates are stored inside their cells as inline strings, so a sheet without plain texts
  // leaves the shared table empty.
  EXPECT_THAT(shared_entries(xml_part(path, "xl/sharedStrings.xml")), IsEmpty());
  ReadWorkbook read = read_with_spreadsheet_reader(path);
  row = 1;
  for (const auto& c : cases) {
    std::string ref = "F" + std::to_string(++row);
    const ReadCell& cell = read.cells[ref];
    if (c.serial) {
      EXPECT_EQ(cell_xml(sheet, ref), "<c r=\"" + ref + "\" s=\"1\"><v>" + c.serial + "</v></c>") << c.name;
      EXPECT_TRUE(cell.is_date) << c.name;
      EXPECT_EQ(cell.format, "m/d/yy h:mm") << c.name;
      // Serials below 1 have a null text: only their XML and date format are checked, not the date
      // the reader makes of them.
      if (c.text) {
        EXPECT_EQ(cell.text, c.text) << c.name;
      }
    } else {
      EXPECT_EQ(cell_xml(sheet, ref), "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + c.text + "</t></is></c>")
          << c.name;
      EXPECT_EQ(cell.type, "s") << c.name;
      EXPECT_EQ(cell.format, "General") << c.name;
      EXPECT_EQ(cell.text, c.text) << c.name;
    }
  }
  EXPECT_EQ(cell_xml(sheet, "F" + std::to_string(row + 1)), "");
}

// Cells may be written in any order and more than once. The sheet still lists rows in ascending
// order and holds the last value written to each cell.
TEST(XlsxWorkbook, LaterWritesReplaceEarlierOnesAndRowsComeOutInOrder) {
  TempFolder folder;
  Workbook book;
  book.text(2, 1, "late row first");
  book.text(0, 3, "replaced");
  book.number(0, 0, 1);
  book.text(0, 3, "kept");
  // A date before 1900 is kept as inline text, so D1 changes from a shared string to another kind
  // of cell and back, and nothing of the earlier kinds may remain.
  book.date_time(0, 3, utc(1899, 1, 1));
  book.text(0, 3, "kept at last");
  // Positions outside the sheet are dropped without an error. Valid rows are 0 to 1048575 and
  // columns 0 to 16383, so the next write is the very last cell, XFD1048576.
  book.text(-1, 0, "outside");
  book.text(1'048'576, 0, "outside");
  book.text(0, 16'384, "outside");
  book.text(1'048'575, 16'383, "last cell");
  std::string path = folder.file("order.xlsx");
  ASSERT_EQ(save_outcome(book, path), std::nullopt);
  std::string sheet = xml_part(path, "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("<dimension ref=\"A1:XFD1048576\"/>"), std::string::npos);
  auto first = sheet.find("<row r=\"1\">"), third = sheet.find("<row r=\"3\">");
  auto last = sheet.find("<row r=\"1048576\">");
  // A row that isn't found gives `npos`, the largest value, which fails the comparisons for the
  // first and third rows. For the last row it would pass, so that one is checked separately.
  EXPECT_TRUE(first < third && third < last && last != std::string::npos) << sheet;
  ReadWorkbook read = read_with_spreadsheet_reader(path);
  // The four are A1, D1, B3 and XFD1048576. The three writes outside the sheet and the overwritten
  // values of D1 add nothing.
  EXPECT_EQ(read.cells.size(), 4u);
  EXPECT_EQ(read.cells["A1"].number, 1);
  EXPECT_EQ(read.cells["D1"].text, "kept at last");
  EXPECT_EQ(read.cells["B3"].text, "late row first");
  EXPECT_EQ(read.cells["XFD1048576"].text, "last cell");
}

TEST(XlsxWorkbook, TextsThatXmlCannotCarryAsIsSurviveEscaped) {
  TempFolder folder;
  Workbook book;
  book.text(0, 0, "a&b <c> \"d\"");
  book.text(1, 0, "bell\x07");
  // This text already looks like an escape and would be read as the letter A. Escaping its first
  // underscore as `_x005F_` keeps it literal.
  book.text(2, 0, "_x0041_");
  std::string path = folder.file("escapes.xlsx");
  ASSERT_EQ(save_outcome(book, path), std::nullopt);
  auto entries = shared_entries(xml_part(path, "xl/sharedStrings.xml"));
  // Quotes need no escape in element content, and the control character, which XML 1.0 forbids
  // even as a reference, takes the `_xHHHH_` form.
  EXPECT_THAT(entries, ElementsAre("<t>a&amp;b &lt;c&gt; \"d\"</t>", "<t>bell_x0007_</t>", "<t>_x005F_x0041_</t>"));
  ReadWorkbook read = read_with_spreadsheet_reader(path);
  EXPECT_EQ(read.cells["A1"].text, "a&b <c> \"d\"");
  EXPECT_EQ(read.cells["A3"].text, "_x0041_");
}

TEST(XlsxSave, RefusesLongPathsAndReportsTheSystemsReason) {
  TempFolder folder;
  Workbook book;
  book.text(0, 0, "Email");
  std::string base = folder.path() + "/";
  // Pads the name so the whole path has `n` characters: with a base of 20, a length of 207 needs
  // 182 letters plus the 5 of `.xlsx`. The base must be shorter than `n - 5`, or the unsigned
  // subtraction wraps.
  auto path_of_length = [&](std::size_t n) { return base + std::string(n - base.size() - 5, 'n') + ".xlsx"; };

  std::string too_long = path_of_length(208);
  ASSERT_EQ(too_long.size(), 208u);
  EXPECT_EQ(save_outcome(book, too_long), "file path length exceeds maximum limit 207 characters");
  // The length is refused before anything is created in the folder.
  EXPECT_THAT(folder.entries(), IsEmpty());

  std::string longest = path_of_length(207);
  // 207 itself is allowed. The same workbook is saved after a refused attempt, so a failure must
  // leave its contents usable.
  EXPECT_EQ(save_outcome(book, longest), std::nullopt);
  EXPECT_EQ(read_with_spreadsheet_reader(longest).cells["A1"].text, "Email");

  std::ofstream(folder.file("plain.txt")) << "x";
  std::filesystem::create_directory(folder.file("folder.xlsx"));
  // The explicit length of 9 keeps the NUL and what follows it. Without it the string would end at
  // `nul`.
  const std::string with_nul = folder.file(std::string("nul\0.xlsx", 9));
  // Relative to the working folder, the way the export names its files; the folder does not exist.
  const std::string relative = "no-folder-" + folder.path().substr(folder.path().rfind('/') + 1) + "/excel/x.xlsx";
  struct Case {
    std::string path, error;
  } cases[] = {
      {folder.file("missing/x.xlsx"), "open " + folder.file("missing/x.xlsx") + ": no such file or directory"},
      {folder.file("folder.xlsx"), "open " + folder.file("folder.xlsx") + ": is a directory"},
      {folder.file("plain.txt/x.xlsx"), "open " + folder.file("plain.txt/x.xlsx") + ": not a directory"},
      {with_nul, "open " + with_nul + ": invalid argument"},
      {relative, "open " + relative + ": no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_outcome(book, c.path), c.error);
  // What remains is the text file and the directory made above and the one successful save.
  EXPECT_THAT(folder.entries(), ElementsAre("folder.xlsx", longest.substr(base.size()), "plain.txt"))
      << "failed saves leave no file behind";
}

// A save replaces the target as a whole or not at all: old cells don't survive a smaller workbook,
// and a write that fails part way leaves the earlier bytes untouched.
TEST(XlsxSave, OverwritesWholeAndAFailedWriteKeepsTheEarlierFile) {
  TempFolder folder;
  std::string path = folder.file("twice.xlsx");
  Workbook first;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 9; ++col) first.text(row, col, "first");
  ASSERT_EQ(save_outcome(first, path), std::nullopt);
  Workbook second;
  second.text(0, 0, "second");
  ASSERT_EQ(save_outcome(second, path), std::nullopt);
  ReadWorkbook read = read_with_spreadsheet_reader(path);
  // The first workbook had 27 cells, so a count of 1 shows that none of them leaked into the
  // second file.
  EXPECT_EQ(read.cells.size(), 1u);
  EXPECT_EQ(read.cells["A1"].text, "second");
  EXPECT_THAT(folder.entries(), ElementsAre("twice.xlsx"));

  // A file size limit makes the writes of the next save fail part way.
  std::string before = file_bytes(path);
  Workbook big;
  // 20000 different texts, far more than fits in the 4096 bytes allowed below.
  for (int row = 0; row < 20000; ++row) big.text(row, 0, "row " + std::to_string(row));
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an ordinary error that the save can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered. An unprivileged process can raise it back up to the hard limit
  // but could not restore a lowered hard limit.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  auto error = save_outcome(big, path);
  // The limit holds for the whole process, so it is lifted before the checks below and before any
  // other test writes a file.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "write " + path + ": file too large");
  EXPECT_EQ(file_bytes(path), before);
  // The partly written data must not stay behind under another name either.
  EXPECT_THAT(folder.entries(), ElementsAre("twice.xlsx"));
}
