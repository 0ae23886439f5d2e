// The consumer export: every consumer into an XLSX workbook, written as the rows come from the database (they wait
// in the database while the sheet is behind), saved, and sent back to the caller as it is read.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/row_handoff.hpp"
#include "api/selected_listing.hpp"
#include "konsumen/handlers.hpp"
#include "platform/log/lines.hpp"
#include "platform/text/control.hpp"
#include "platform/text/hex.hpp"
#include "platform/web/blocking_call.hpp"
#include "platform/web/file_reply.hpp"
#include "platform/xlsx/streamed_workbook.hpp"

namespace selatan::konsumen {
namespace {

// The sheet's columns, each headed by the name of the field it shows, in the sheet's own order (Date_birth between
// Place_birth and Salary).
constexpr std::string_view sheet_columns[] = {"Email",      "Nik",    "Full_name", "Legal_name", "Place_birth",
                                              "Date_birth", "Salary", "Foto_ktp",  "Foto_selfie"};
static_assert(std::ranges::all_of(sheet_columns, record::has_scalar<Konsumens>),
              "every column names a field of Konsumens");

// One cell by the kind of its field.
void write_cell(xlsx::StreamedWorkbook& book, int col, const std::string& text) { book.text(col, text); }
void write_cell(xlsx::StreamedWorkbook& book, int col, int64_t integer) { book.integer(col, integer); }
void write_cell(xlsx::StreamedWorkbook& book, int col, const Time& time) { book.date_time(col, time); }

// Records waiting between the database read and the sheet: the read holds its rows beyond these.
constexpr std::size_t rows_in_hand = 4096;
constexpr std::string_view workbook_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// An export that does not fit the folder's disk limit.
constexpr int insufficient_storage = 507;
using Rows = api::RowHandoff<Konsumens>;

// The header row, then one row per consumer as the read hands them over; saved once the read has ended well.
// A read that failed leaves no file (and any earlier one untouched).
Result<void> write_sheet(xlsx::StreamedWorkbook& book, Rows& rows) {
  book.start_row(0);
  for (int col = 0; col < static_cast<int>(std::size(sheet_columns)); ++col) book.text(col, sheet_columns[col]);
  int row = 1;
  std::vector<Konsumens> batch;
  while (rows.take(batch)) {
    for (const Konsumens& k : batch) {
      book.start_row(row++);
      for (int col = 0; col < static_cast<int>(std::size(sheet_columns)); ++col)
        record::visit_scalar(k, sheet_columns[col],
                             [&](const record::Meta&, const auto& value) { write_cell(book, col, value); });
    }
    batch.clear();
  }
  if (!rows.read()) return {};
  return book.save();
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

// A HEAD request: the head a GET carries for a workbook past the reply's window (its length is known only once it
// is written, and nothing is written for a HEAD), that of a body sent as it is read.
web::Reply head_of_workbook(const std::string& file) {
  web::Reply reply = web::typed_reply(200, std::string(), workbook_type);
  reply.headers.set("Content-Disposition", disposition(file));
  reply.stream = std::make_shared<web::BodyStream>(web::JsonReplies::default_window);
  return reply;
}

}  // namespace

boost::asio::awaitable<web::Reply> Handlers::workbook(ExportName name, ExportAsked asked,
                                                     const ExportSelection& selection) const {
  if (asked.head_only) co_return head_of_workbook(name.text + ".xlsx");
  const std::string path = export_folder_ + "/" + name.text + ".xlsx";
  std::shared_ptr<ExportSpace> space = export_disk_ ? export_disk_->space(path) : nullptr;
  // The workbook is opened, written and saved on the export threads (the disk may be slow, and the sheet takes a
  // while); the rows come from the database on this thread as the sheet takes them.
  Result<xlsx::StreamedWorkbook> opened =
      co_await web::call_on(exporting_, [&] { return xlsx::StreamedWorkbook::open(path, {}, space); });
  if (!opened) {
    log::standard(opened.error());
    co_return replies_.failed(web::FailureKind::file, opened.error());
  }
  auto rows = std::make_shared<Rows>(co_await boost::asio::this_coro::executor, rows_in_hand);
  // However this coroutine ends, the writer is told that no more rows come.
  struct EndsTheRows {
    std::shared_ptr<Rows> rows;
    ~EndsTheRows() { rows->close(fail("the export stopped before its last row")); }
  } ends{rows};
  boost::asio::post(exporting_, [rows, book = std::make_shared<xlsx::StreamedWorkbook>(std::move(opened).value())] {
    Result<void> written = write_sheet(*book, *rows);
    if (!written) rows->stop();  // the rest of the rows are read and dropped
    rows->done(std::move(written));
  });
  Rows::Feed feed = Rows::feed(rows);  // named: g++ 12 may destroy a temporary of a co_await's expression twice
  Result<void> read;
  if (selection.selection.plain()) {
    read = co_await records_.each<Konsumens>(feed);
  } else {
    std::vector<orm::Value> args;
    const std::string sql = selection.sql().rows(api::qualified_select<Konsumens>(), nullptr, args);
    read = co_await records_.each_raw<Konsumens>(sql, args, feed);
  }
  rows->close(read);
  Result<void> saved = co_await rows->outcome();
  if (!read) co_return replies_.failed(web::FailureKind::database, read.error());
  if (!saved && space && space->refused()) {
    // No room within the folder's limit: nothing was left behind.
    web::Reply refused = replies_.failed(web::FailureKind::file, space->refusal());
    refused.status = insufficient_storage;
    co_return refused;
  }
  if (!saved) {
    log::standard(saved.error());
    co_return replies_.failed(web::FailureKind::file, saved.error());
  }
  co_return co_await send_workbook(path, name, std::move(space));
}

// The saved workbook, read back as the reply's body (a window at a time when it is large).
boost::asio::awaitable<web::Reply> Handlers::send_workbook(const std::string& path, const ExportName& name,
                                                           std::shared_ptr<ExportSpace> space) const {
  const std::string unread = "open " + path + ": cannot read the saved workbook back";
  std::string type(workbook_type);
  // The room goes with the file once it is closed, let go of on the reading threads (its lock may wait on an
  // export's look at the folder, which no I/O thread should).
  std::shared_ptr<const void> keep;
  if (space)
    keep = std::shared_ptr<const void>(nullptr, [space = std::move(space), reading = reading_](const void*) mutable {
      boost::asio::post(reading, [space = std::move(space)] {});
    });
  Result<web::Reply> sent = co_await web::file_reply(path, std::move(type), reading_, unread,
                                                     web::JsonReplies::default_window, std::move(keep));
  if (!sent) {
    log::standard(sent.error());
    co_return replies_.failed(web::FailureKind::file, sent.error());
  }
  web::Reply reply = std::move(sent).value();
  reply.headers.set("Content-Disposition", disposition(name.text + ".xlsx"));
  co_return reply;
}

boost::asio::awaitable<web::Reply> Handlers::export_workbook(ExportName name, ExportAsked asked,
                                                            ExportSelection selection, api::Trail trail) const {
  web::Reply reply = co_await workbook(std::move(name), asked, selection);
  co_await audit_.write(trail, reply.status);
  co_return reply;
}

}  // namespace selatan::konsumen
