// The handlers of the consumer routes: the reads, the spreadsheet export, and the writes, which are checked and
// handed to the broker; nothing of a write touches the database.
#pragma once

#include <string>

#include "api/checked_body.hpp"
#include "api/id.hpp"
#include "api/page.hpp"
#include "api/replies.hpp"
#include "konsumen/checks.hpp"
#include "konsumen/export_name.hpp"
#include "konsumen/messages.hpp"
#include "platform/pg/records.hpp"

#include <boost/asio/thread_pool.hpp>
#include "platform/web/bounded_calls.hpp"
#include "platform/web/handler.hpp"

namespace selatan::konsumen {

using Write = api::CheckedBody<WriteBody>;

class Handlers {
 public:
  using Executor = boost::asio::thread_pool::executor_type;

  // Broker publications block, so they run on threads of their own: four, with at most 256 writes waiting for
  // them, each at most 5 s; a write past either bound is answered "Error"/503 at once and publishes nothing.
  static constexpr web::CallBounds publishing_bounds{.threads = 4, .waiting = 256, .wait = std::chrono::seconds(5)};

  // export_folder: where the workbooks are saved, as the texts name it ("static/excel"). The publications go
  // through `publishing` (made with publishing_bounds); a workbook is built and saved on the export threads.
  Handlers(pg::Records records, Messages messages, api::Replies replies, std::string export_folder,
           web::BoundedCalls& publishing, Executor exporting)
      : records_(records),
        messages_(std::move(messages)),
        replies_(replies),
        export_folder_(std::move(export_folder)),
        publishing_(publishing),
        exporting_(exporting) {}

  // Every consumer as a JSON array, or the page asked for (?limit, ?after) in id order; null when there is none.
  boost::asio::awaitable<web::Reply> all(api::Page page) const;
  // The consumers of that id, the same way.
  boost::asio::awaitable<web::Reply> by_id(api::PathId id) const;
  // Hands the body to createKonsumens, then (only once that went out) to sendEmailToKonsumens.
  boost::asio::awaitable<web::Reply> create(Write body) const;
  // Hands the consumer built from the path's id and the body to updateKonsumens.
  boost::asio::awaitable<web::Reply> update(api::PathId id, Write body) const;
  // Every consumer into an XLSX workbook at <export folder>/<name>.xlsx, sent back to the caller.
  boost::asio::awaitable<web::Reply> export_workbook(ExportName name) const;

 private:
  // The saved workbook as the reply, read back from its file.
  boost::asio::awaitable<web::Reply> send_workbook(const std::string& path, const ExportName& name) const;

  pg::Records records_;
  Messages messages_;
  api::Replies replies_;
  std::string export_folder_;
  web::BoundedCalls& publishing_;
  Executor exporting_;
};

}  // namespace selatan::konsumen
