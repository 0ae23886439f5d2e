// The consumer export over real HTTP: the workbook written and sent back, read by a real spreadsheet reader;
// refused names and failed saves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/service.hpp"

using namespace selatan::tests;
namespace fs = std::filesystem;

namespace {

// What a Python script prints about the workbook, which it gets as sys.argv[1].
std::string python_on(const std::string& script, const fs::path& workbook) {
  // The shell sees the script inside double quotes, so a script may use single quotes and line
  // breaks but no double quote, dollar sign or backquote. The path is not quoted and must hold no
  // blanks or shell characters.
  std::string command = "/usr/bin/python3 -c \"" + script + "\" " + workbook.string();
  std::string out;
  // Only standard output is read. A script that fails leaves its text short or empty, and the
  // caller's comparison then fails.
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for the interpreter to end and releases the pipe.
  pclose(p);
  return out;
}

// The cells of the workbook as openpyxl reads them, one line per cell: "A1 s General Email".
std::string cells(const fs::path& workbook) {
  // The first line printed is the list of sheet names. repr puts quotes around texts, which makes
  // the trailing blank of 'Budi ' visible and tells the text '3174' from a number and an empty
  // text from a cell without a value.
  return python_on("import openpyxl,sys\n"
                   "ws=openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                   "print(openpyxl.load_workbook(sys.argv[1]).sheetnames)\n"
                   "[print(c.coordinate,c.data_type,c.number_format,repr(c.value)) for r in ws.iter_rows() for c in r]",
                   workbook);
}

// Binary mode keeps the bytes as they are for comparison with a reply body. A file that cannot be
// opened gives empty text, so a test that needs the file checks for it first.
std::string file_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(KonsumenExport, WritesEveryConsumerIntoSheet1AndSendsTheFileBack) {
  // A zone set on the database applies to sessions opened afterwards, so it has to be set before
  // the service starts and connects.
  Service service({.before_start = [](FreshDatabase& db) {
    db.sql("ALTER DATABASE " + db.name() + " SET timezone = 'Asia/Jakarta'", true);
  }});
  // The trailing blank in the name and the empty Foto_selfie must both reach the sheet unchanged.
  add_konsumen(service.db, "email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               "'a@x.co', '3174', 'Budi ', 'Budi', 'Jakarta', 5000000, 'k.jpg', '', '1990-05-17'");
  // The columns left out here come back as empty text cells and a Salary of 0.
  add_konsumen(service.db, "email, nik, full_name, date_birth", "'b@x.co', '3174', 'Siti', '1990-05-17'");
  auto reply = service.request("GET", "/konsumen_excel/report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The extension is added by the service: the path says report, and both forms of the name in the
  // header say report.xlsx.
  EXPECT_EQ(reply->header("Content-Disposition"), "attachment; filename=\"report.xlsx\"; filename*=UTF-8''report.xlsx");
  fs::path saved = service.folder() / "static" / "excel" / "report.xlsx";
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(reply->body, file_bytes(saved));
  // Date_birth comes back at 07:00 in the database zone: 33010 plus seven twenty-fourths, format 22.
  EXPECT_EQ(cells(saved),
            "['Sheet1']\n"
            "A1 s General 'Email'\nB1 s General 'Nik'\nC1 s General 'Full_name'\nD1 s General 'Legal_name'\n"
            "E1 s General 'Place_birth'\nF1 s General 'Date_birth'\nG1 s General 'Salary'\n"
            "H1 s General 'Foto_ktp'\nI1 s General 'Foto_selfie'\n"
            "A2 s General 'a@x.co'\nB2 s General '3174'\nC2 s General 'Budi '\nD2 s General 'Budi'\n"
            "E2 s General 'Jakarta'\nF2 d m/d/yy h:mm datetime.datetime(1990, 5, 17, 7, 0)\nG2 n General 5000000\n"
            "H2 s General 'k.jpg'\nI2 s General ''\n"
            "A3 s General 'b@x.co'\nB3 s General '3174'\nC3 s General 'Siti'\nD3 s General ''\n"
            "E3 s General ''\nF3 d m/d/yy h:mm datetime.datetime(1990, 5, 17, 7, 0)\nG3 n General 0\n"
            "H3 s General ''\nI3 s General ''\n");
}

TEST(KonsumenExport, ExportsTheSelectedConsumersInTheOrderAsked) {
  Service service;
  service.db.sql("INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, "
                 "foto_selfie, date_birth, created_date, updated_date) SELECT i, 'k' || i || '@x.co', 'nik-' || i, "
                 "CASE WHEN i % 3 = 0 THEN 'Budi ' || i ELSE '100% ' || i END, 'L', 'Jakarta', 1000 * (i % 4), "
                 "'k.jpg', 's.jpg', '1990-05-17', now(), now() FROM generate_series(1, 12) i");
  // Budi 3, 6, 9, 12 with salaries 3000, 2000, 1000, 0; a salary of at least 1000; by salary, ascending.
  auto reply =
      service.request("GET", "/konsumen_excel/selected?Full_name=ilike.budi*&Salary=gte.1000&order=Salary.asc");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const fs::path saved = service.folder() / "static" / "excel" / "selected.xlsx";
  EXPECT_EQ(reply->body, file_bytes(saved));
  const std::string script = "import openpyxl,sys\n"
                             "ws=openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                             "[print(r[1],r[2],r[6]) for r in ws.iter_rows(values_only=True)]";
  EXPECT_EQ(python_on(script, saved),
            "Nik Full_name Salary\nnik-9 Budi 9 1000\nnik-6 Budi 6 2000\nnik-3 Budi 3 3000\n");
  // The percent sign of a value is only itself: 100% 1 and 100% 10..11 of the twelve, in the key's order.
  reply = service.request("GET", "/konsumen_excel/percent?Full_name=like.100%25%201*");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(python_on(script, service.folder() / "static" / "excel" / "percent.xlsx"),
            "Nik Full_name Salary\nnik-1 100% 1 1000\nnik-10 100% 10 2000\nnik-11 100% 11 3000\n");
  // Nothing matches: the header row alone.
  reply = service.request("GET", "/konsumen_excel/none?Nik=eq.nobody");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(python_on(script, service.folder() / "static" / "excel" / "none.xlsx"), "Nik Full_name Salary\n");
}

TEST(KonsumenExport, RefusesFileNamesThatLeaveTheExportFolderOrAreNotPlainText) {
  Service service;
  // The separators are sent percent-encoded, so they are part of the name only once it is decoded:
  // a%2Fb stands for a/b.
  for (auto target : {"/konsumen_excel/a%2Fb", "/konsumen_excel/..%2F..%2Fetc", "/konsumen_excel/a%5Cb",
                      "/konsumen_excel/a%00b",
                      // line breaks and other control characters: C0, DEL, C1 (U+0085 NEXT LINE, U+009B CSI)
                      "/konsumen_excel/a%0Db", "/konsumen_excel/a%0Ab", "/konsumen_excel/report%0D%0A",
                      "/konsumen_excel/a%09b", "/konsumen_excel/%1B%5B31m", "/konsumen_excel/a%7Fb",
                      "/konsumen_excel/a%C2%85b", "/konsumen_excel/a%C2%9Bb",
                      // invalid UTF-8: a stray byte, a cut sequence, an overlong "/", a surrogate, beyond U+10FFFF
                      "/konsumen_excel/a%FFb", "/konsumen_excel/a%C3", "/konsumen_excel/a%C0%AFb",
                      "/konsumen_excel/a%ED%A0%80b", "/konsumen_excel/a%F4%90%80%80b"}) {
    auto reply = service.request("GET", target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << target;
    EXPECT_EQ(reply->body, "\"Invalid file name\"") << target;
  }
  // Has to come before the loop below, which fills the folder: a refused name must not leave even
  // an empty file.
  EXPECT_TRUE(fs::is_empty(service.folder() / "static" / "excel"));

  // Names in any script, with blanks and U+00A0 (the first character past the C1 controls), are written.
  for (std::string name : {"laporan mei", "r\xc3\xa9sum\xc3\xa9", "\xc2\xa0x", "\xe6\x8a\xa5\xe5\x91\x8a"}) {
    std::string target = "/konsumen_excel/";
    // Every byte is encoded, plain letters too: 0xC3 gives index 12 and index 3, hence %C3. The
    // byte must be unsigned, since a negative char would index in front of the table.
    for (unsigned char c : name) {
      static const char hex[] = "0123456789ABCDEF";
      target += {'%', hex[c >> 4], hex[c & 15]};
    }
    auto reply = service.request("GET", target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << name;
    // The file on disk carries the decoded name, byte for byte.
    EXPECT_TRUE(fs::exists(service.folder() / "static" / "excel" / (name + ".xlsx"))) << name;
  }
}

// Two saves fail for different reasons, a missing folder and a path that is too long, and a normal
// export must still succeed after them.
TEST(KonsumenExport, LogsAFailedSaveAndGoesOnServing) {
  Service service({.export_folder = false});
  auto reply = service.request("GET", "/konsumen_excel/report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "\"Error\"");

  // With the folder in place, the next failure can only come from the length of the name.
  fs::create_directories(service.folder() / "static" / "excel");
  // static/excel/ is 13 characters and .xlsx is 5, so 190 more make a path of 208, one past the
  // limit of 207 in the logged message.
  std::string long_name(190, 'n');
  reply = service.request("GET", "/konsumen_excel/" + long_name);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(service.request("GET", "/konsumen_excel/ok")->status, 200);

  // The log is read only after the process has ended, so it is complete, and status 0 shows an
  // orderly stop.
  service.process().signal(SIGTERM);
  auto result = service.process().finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} open )"
                                                       R"(static/excel/report\.xlsx: no such file or directory\n)")))
      << result.err;
  // The leading line break requires an earlier line in the log, so this message must start a line
  // of its own.
  EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} file path length )"
                                                       R"(exceeds maximum limit 207 characters\n)")))
      << result.err;
}

TEST(KonsumenExport, ReplacesAnEarlierExportOfTheSameName) {
  Service service;
  add_konsumen(service.db, "nik, date_birth", "'first', '1990-01-01'");
  ASSERT_EQ(service.request("GET", "/konsumen_excel/same")->status, 200);
  // Changes the data between the two exports, so the file shows which of them wrote it.
  service.db.sql("UPDATE konsumens SET nik = 'second'");
  ASSERT_EQ(service.request("GET", "/konsumen_excel/same")->status, 200);
  std::string text = cells(service.folder() / "static" / "excel" / "same.xlsx");
  EXPECT_NE(text.find("'second'"), std::string::npos);
  // Finding the new value is not enough: the old one must be gone, so nothing of the earlier
  // workbook remains.
  EXPECT_EQ(text.find("'first'"), std::string::npos);
}

// 40,000 consumers make a workbook past the sheet's window and a file past the reply's: the rows are written as
// they come and the file goes back chunked, byte for byte the saved one; every row reads back.
TEST(KonsumenExport, ALargeExportIsWrittenAsItsRowsComeAndSentBackAsItIsRead) {
  Service service;
  // Each row differs through its number, and the md5 text compresses poorly, which helps the file
  // grow large despite the repeated columns.
  service.db.sql(
      "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
      "date_birth, created_date, updated_date) SELECT 'k' || i || '@x.co', 'nik-' || i, 'Name ' || i, 'Legal', "
      "'Jakarta', i, 'ktp/' || md5(i::text) || '.jpg', 's.jpg', '1990-05-17', now(), now() "
      "FROM generate_series(1, 40000) i");
  auto reply = service.request("GET", "/konsumen_excel/large");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
  const fs::path saved = service.folder() / "static" / "excel" / "large.xlsx";
  // Makes sure the file really exceeds 1 MiB (1048576 bytes), so the test cannot quietly turn into
  // one of a small export.
  EXPECT_GT(fs::file_size(saved), std::uintmax_t{1} << 20);
  EXPECT_EQ(reply->body, file_bytes(saved));
  // rows[0] is the header, so rows[1] is the first consumer and rows[-1] the last.
  const std::string out = python_on("import openpyxl,sys\n"
                                   "ws=openpyxl.load_workbook(sys.argv[1],read_only=True).worksheets[0]\n"
                                   "rows=list(ws.iter_rows(values_only=True))\n"
                                   "print(len(rows),rows[1],rows[-1])",
                                   saved);
  // 40,000 consumers and the header row make 40001; the blank after it ends the number.
  EXPECT_EQ(out.substr(0, 6), "40001 ") << out;
  // The photo name holds the md5 of the text 1. No zone is set on this database, and the date
  // reads back at midnight, not at 07:00 as in the first test.
  EXPECT_NE(out.find("('k1@x.co', 'nik-1', 'Name 1', 'Legal', 'Jakarta', datetime.datetime(1990, 5, 17, 0, 0), 1, "
                     "'ktp/c4ca4238a0b923820dcc509a6f75849b.jpg', 's.jpg')"),
            std::string::npos)
      << out;
  // Only the first and last consumers are printed, so finding number 40000 shows that the rows
  // kept their order to the end.
  EXPECT_NE(out.find("('k40000@x.co', 'nik-40000', 'Name 40000'"), std::string::npos) << out;
  // Nothing but the workbook is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(saved.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"large.xlsx"});
}

namespace {

// The files of the export folder with their sizes on disk, by name.
std::map<std::string, std::uintmax_t> folder_files(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    files[entry.path().filename()] = std::max<std::uintmax_t>(st.st_size, std::uintmax_t(st.st_blocks) * 512);
  }
  return files;
}

std::uintmax_t total(const std::map<std::string, std::uintmax_t>& files) {
  std::uintmax_t sum = 0;
  for (const auto& [name, bytes] : files) sum += bytes;
  return sum;
}

// The files in the folder the service process has open.
std::vector<std::string> open_in(int pid, const fs::path& folder) {
  std::vector<std::string> open;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(fs::canonical(folder).string())) open.push_back(target);
  }
  return open;
}

// Consumers whose texts deflate poorly, so that each export is a few hundred KiB.
void add_konsumens(FreshDatabase& db, int n) {
  db.sql("INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
         "date_birth, created_date, updated_date) SELECT md5(i::text) || '@x.co', md5('n' || i), md5('f' || i), "
         "'Legal', 'Jakarta', i, md5('k' || i), '', '1990-05-17', now(), now() FROM generate_series(1, " +
         std::to_string(n) + ") i");
}

}  // namespace

// Under EXPORT_DISK_LIMIT each export deletes the oldest ones until it fits: the folder never holds more than the
// limit, the newest exports stay, the oldest go first.
TEST(KonsumenExport, ExportsKeepTheFolderWithinTheDiskLimitOldestDeletedFirst) {
  Service service({.env = {{"EXPORT_DISK_LIMIT", "1"}}});
  add_konsumens(service.db, 2500);
  const fs::path folder = service.folder() / "static" / "excel";
  std::vector<std::string> asked;
  for (int i = 0; i < 7; ++i) {
    const std::string name = "export" + std::to_string(i);
    auto reply = service.request("GET", "/konsumen_excel/" + name);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << name;
    asked.push_back(name + ".xlsx");
    const auto files = folder_files(folder);
    EXPECT_LE(total(files), std::uintmax_t{1} << 20) << name;
    EXPECT_EQ(reply->body, file_bytes(folder / (name + ".xlsx"))) << name;
    // What is left is the newest exports, one after another.
    std::vector<std::string> newest(asked.end() - static_cast<long>(std::min(files.size(), asked.size())), asked.end());
    std::vector<std::string> names;
    for (const auto& [file, bytes] : files) names.push_back(file);
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(names, newest) << name;
  }
  const auto files = folder_files(folder);
  EXPECT_GE(files.size(), 2u) << "each export is a few hundred KiB";
  EXPECT_LT(files.size(), 7u) << "the oldest went";
}

// An export larger than the limit by itself is "Error" with 507, and leaves neither a file nor a spool.
TEST(KonsumenExport, AnExportLargerThanTheDiskLimitIs507AndLeavesNothing) {
  Service service({.env = {{"EXPORT_DISK_LIMIT", "1"}}});
  add_konsumens(service.db, 12000);
  const fs::path folder = service.folder() / "static" / "excel";
  auto reply = service.request("GET", "/konsumen_excel/large");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 507);
  EXPECT_EQ(reply->body, "\"Error\"");
  EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(open_in(service.process().pid(), folder), std::vector<std::string>{}) << "no spool is left open";

  service.db.sql("DELETE FROM konsumens WHERE id > 1000");
  reply = service.request("GET", "/konsumen_excel/large");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, file_bytes(folder / "large.xlsx"));
}

// HEAD on the export writes nothing: the head of a workbook sent as it is read, with no body.
TEST(KonsumenExport, HeadWritesNothing) {
  Service service;
  add_konsumen(service.db, "nik, date_birth", "'3174', '1990-01-01'");
  const fs::path folder = service.folder() / "static" / "excel";
  auto head = service.request("HEAD", "/konsumen_excel/report");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(head->header("Content-Disposition"), "attachment; filename=\"report.xlsx\"; filename*=UTF-8''report.xlsx");
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->header("Content-Length"), "");
  EXPECT_EQ(head->body, "");
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(service.request("HEAD", "/konsumen_excel/a%2Fb")->status, 400);
  EXPECT_EQ(service.request("GET", "/konsumen_excel/report")->status, 200);
  EXPECT_TRUE(fs::exists(folder / "report.xlsx"));
}

// A name whose file name ("<name>.xlsx") is past what the file system takes (255 bytes) is refused as any other
// unusable name; one within it but past the path's bound stays the save's failure.
TEST(KonsumenExport, ANameTooLongForTheFileSystemIsAnInvalidFileName) {
  Service service;
  std::string two_byte_names;
  for (int i = 0; i < 126; ++i) two_byte_names += "%C3%A9";  // 252 bytes
  const struct {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {std::string(300, 'n'), 400, "\"Invalid file name\""},
      {std::string(251, 'n'), 400, "\"Invalid file name\""},
      {two_byte_names, 400, "\"Invalid file name\""},
      {std::string(250, 'n'), 500, "\"Error\""},
  };
  for (const auto& c : cases) {
    auto reply = service.request("GET", "/konsumen_excel/" + c.name);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.name.size();
    EXPECT_EQ(reply->body, c.body) << c.name.size();
  }
  EXPECT_TRUE(fs::is_empty(service.folder() / "static" / "excel"));
}
