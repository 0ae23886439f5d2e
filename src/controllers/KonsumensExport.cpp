// The consumer export: every consumer into an XLSX workbook at static/excel/<name>.xlsx, sent back to the caller.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "controllers/KonsumensController.hpp"
#include "controllers/replies.hpp"
#include "models/Konsumen.hpp"
#include "platform/log/lines.hpp"
#include "controllers/database.hpp"
#include "platform/orm/ormer.hpp"
#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"
#include "platform/xlsx/workbook.hpp"

namespace selatan::controllers {
namespace {

// The sheet's columns, each headed by the name of the field it shows, in the sheet's own order (Date_birth between
// Place_birth and Salary).
constexpr std::string_view sheet_columns[] = {"Email",      "Nik",    "Full_name", "Legal_name", "Place_birth",
                                              "Date_birth", "Salary", "Foto_ktp",  "Foto_selfie"};
static_assert(std::ranges::all_of(sheet_columns, record::has_scalar<models::Konsumens>),
              "every column names a field of Konsumens");

// One cell by the kind of its field.
void write_cell(xlsx::Workbook& book, int row, int col, const std::string& text) { book.text(row, col, text); }
void write_cell(xlsx::Workbook& book, int row, int col, int64_t integer) { book.integer(row, col, integer); }
void write_cell(xlsx::Workbook& book, int row, int col, const Time& time) { book.date_time(row, col, time); }

// A file name that could leave static/excel or cut the path short is refused, and so is one that is not text
// a listing shows as it is: invalid UTF-8, or a control character (C0, DEL, or C1 as U+0080 to U+009F), which
// would put a line break or a terminal escape into file names on disk.
bool acceptable_name(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (!text::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;  // NUL among them, which would cut the path short
    if (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) return false;  // valid UTF-8: a tail follows
  }
  return true;
}

// attachment; filename="…" with quotes and backslashes escaped, and the UTF-8 form for any other byte.
std::string disposition(const std::string& file) {
  std::string quoted, encoded;
  for (unsigned char c : file) {
    bool plain = c >= 0x20 && c < 0x7f;
    quoted += plain ? static_cast<char>(c) : '_';
    if (c == '"' || c == '\\') quoted.insert(quoted.size() - 1, 1, '\\');
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      encoded += static_cast<char>(c);
    else
      encoded += {'%', text::upper_hex_digits[c >> 4], text::upper_hex_digits[c & 15]};
  }
  return "attachment; filename=\"" + quoted + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

void KonsumensController::ExcelKonsumens() {
  const std::string& name = Param(":filename");
  if (!acceptable_name(name)) return ReplyError(*this, 400, "Invalid file name");

  std::vector<models::Konsumens> list;
  try {
    list = must(orm::Ormer(Db()).all<models::Konsumens>());
  } catch (const orm::Error&) {
    return ReplyError(*this);
  }

  xlsx::Workbook book;
  for (int col = 0; col < static_cast<int>(std::size(sheet_columns)); ++col) book.text(0, col, sheet_columns[col]);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int row = static_cast<int>(i) + 1;
    for (int col = 0; col < static_cast<int>(std::size(sheet_columns)); ++col)
      record::visit_scalar(list[i], sheet_columns[col],
                           [&](const record::Meta&, const auto& value) { write_cell(book, row, col, value); });
  }
  list.clear();

  const std::string path = "static/excel/" + name + ".xlsx";
  if (auto saved = book.save(path); !saved) {
    log::standard(saved.error());
    return ReplyError(*this);
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (!file) {
    log::standard("open " + path + ": cannot read the saved workbook back");
    return ReplyError(*this);
  }
  SetHeader("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  SetHeader("Content-Disposition", disposition(name + ".xlsx"));
  Write(bytes.str());
}

}  // namespace selatan::controllers
