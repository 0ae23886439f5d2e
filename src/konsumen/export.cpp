// The consumer export: every consumer into an XLSX workbook, saved, read back and sent to the caller.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "konsumen/handlers.hpp"
#include "platform/log/lines.hpp"
#include "platform/text/control.hpp"
#include "platform/text/hex.hpp"
#include "platform/web/blocking_call.hpp"
#include "platform/xlsx/workbook.hpp"

namespace selatan::konsumen {
namespace {

// The sheet's columns, each headed by the name of the field it shows, in the sheet's own order (Date_birth between
// Place_birth and Salary).
constexpr std::string_view sheet_columns[] = {"Email",      "Nik",    "Full_name", "Legal_name", "Place_birth",
                                              "Date_birth", "Salary", "Foto_ktp",  "Foto_selfie"};
static_assert(std::ranges::all_of(sheet_columns, record::has_scalar<Konsumens>),
              "every column names a field of Konsumens");

// One cell by the kind of its field.
void write_cell(xlsx::Workbook& book, int row, int col, const std::string& text) { book.text(row, col, text); }
void write_cell(xlsx::Workbook& book, int row, int col, int64_t integer) { book.integer(row, col, integer); }
void write_cell(xlsx::Workbook& book, int row, int col, const Time& time) { book.date_time(row, col, time); }

// The header row, then one row per consumer; the consumers are let go once they are in the sheet.
void fill_sheet(xlsx::Workbook& book, std::vector<Konsumens> konsumens) {
  for (int col = 0; col < static_cast<int>(std::size(sheet_columns)); ++col) book.text(0, col, sheet_columns[col]);
  for (std::size_t i = 0; i < konsumens.size(); ++i) {
    const int row = static_cast<int>(i) + 1;
    for (int col = 0; col < static_cast<int>(std::size(sheet_columns)); ++col)
      record::visit_scalar(konsumens[i], sheet_columns[col],
                           [&](const record::Meta&, const auto& value) { write_cell(book, row, col, value); });
  }
}

// attachment; filename="…" with quotes and backslashes escaped, and the UTF-8 form for any other byte.
std::string disposition(const std::string& file) {
  std::string quoted, encoded;
  for (unsigned char c : file) {
    bool plain = c < 0x80 && !text::is_control(c);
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

boost::asio::awaitable<web::Reply> Handlers::export_workbook(ExportName name) const {
  Result<std::vector<Konsumens>> konsumens = co_await records_.all<Konsumens>();
  if (!konsumens) co_return replies_.failed(web::FailureKind::database, konsumens.error());
  // Building the workbook takes a while and the disk may be slow: neither holds up the I/O thread.
  co_return co_await web::call_on(exporting_, [&] { return save_workbook(std::move(konsumens).value(), name); });
}

web::Reply Handlers::save_workbook(std::vector<Konsumens> konsumens, const ExportName& name) const {
  xlsx::Workbook book;
  fill_sheet(book, std::move(konsumens));

  const std::string path = export_folder_ + "/" + name.text + ".xlsx";
  if (auto saved = book.save(path); !saved) {
    log::standard(saved.error());
    return replies_.failed(web::FailureKind::file, saved.error());
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (!file) {
    const std::string unread = "open " + path + ": cannot read the saved workbook back";
    log::standard(unread);
    return replies_.failed(web::FailureKind::file, unread);
  }
  web::Reply reply = web::typed_reply(200, std::move(bytes).str(),
                                      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  reply.headers.set("Content-Disposition", disposition(name.text + ".xlsx"));
  return reply;
}

}  // namespace selatan::konsumen
