// The handlers of the consumer routes: the reads, the spreadsheet export, and the writes, which are checked and
// handed to the broker; nothing of a write touches the database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/audit_events.hpp"
#include "api/checked_body.hpp"
#include "api/id.hpp"
#include "api/page.hpp"
#include "api/replies.hpp"
#include "api/selection.hpp"
#include "konsumen/checks.hpp"
#include "konsumen/export_disk.hpp"
#include "konsumen/export_head.hpp"
#include "konsumen/export_name.hpp"
#include "konsumen/messages.hpp"
#include "platform/pg/records.hpp"

#include <boost/asio/thread_pool.hpp>
#include "platform/web/bounded_calls.hpp"
#include "platform/web/handler.hpp"

namespace selatan::konsumen {

using Write = api::CheckedBody<WriteBody>;
// The selection of a listing (filters, order, page, count) and of an export (filters and order).
using Listing = api::SelectionOf<Konsumens, true>;
using ExportSelection = api::SelectionOf<Konsumens, false>;

class Handlers {
 public:
  using Executor = boost::asio::thread_pool::executor_type;

  // Broker publications block, so they run on threads of their own: four, with at most 256 writes waiting for
  // them, each at most 5 s; a write past either bound is answered "Error"/503 at once and publishes nothing.
  static constexpr web::CallBounds publishing_bounds{.threads = 4, .waiting = 256, .wait = std::chrono::seconds(5)};

  // export_folder: where the workbooks are saved, as the texts name it ("static/excel"); export_disk_limit: the
  // bytes the folder may hold (export_disk.hpp), 0 for no limit. The publications go through `publishing` (made
  // with publishing_bounds); a workbook is built and saved on the export threads, and read back for its reply on
  // the reading threads (so that a reply never waits behind the next export, while its file holds room).
  // Each write and export writes its audit event through `audit` once its reply is known.
  Handlers(pg::Records records, Messages messages, api::Replies replies, std::string export_folder,
           web::BoundedCalls& publishing, Executor exporting, Executor reading, api::AuditLog audit,
           std::uint64_t export_disk_limit = 0)
      : records_(records),
        messages_(std::move(messages)),
        replies_(replies),
        export_folder_(std::move(export_folder)),
        export_disk_(export_disk_limit ? std::make_shared<ExportDisk>(export_folder_, export_disk_limit) : nullptr),
        publishing_(publishing),
        exporting_(exporting),
        reading_(reading),
        audit_(std::move(audit)) {}

  // Every consumer as a JSON array, or the page asked for (?limit, ?after) in id order; null when there is none.
  // With filters, an order or a count asked for, the consumers selected (api/selection.hpp).
  boost::asio::awaitable<web::Reply> all(Listing listing) const;
  // The consumers of that id, the same way.
  boost::asio::awaitable<web::Reply> by_id(api::PathId id) const;
  // Hands the body to createKonsumens, then (only once that went out) to sendEmailToKonsumens.
  boost::asio::awaitable<web::Reply> create(Write body, api::Trail trail) const;
  // Hands the consumer built from the path's id and the body to updateKonsumens.
  boost::asio::awaitable<web::Reply> update(api::PathId id, Write body, api::Trail trail) const;
  // Every consumer (or those selected by filters, in the order asked for) into an XLSX workbook at <export
  // folder>/<name>.xlsx, sent back to the caller; within the folder's disk limit, or "Error" with 507. Asked with
  // HEAD, the head of the reply alone, nothing written.
  boost::asio::awaitable<web::Reply> export_workbook(ExportName name, ExportAsked asked, ExportSelection selection,
                                                     api::Trail trail) const;

 private:
  // The members' replies, before their audit events.
  boost::asio::awaitable<web::Reply> publish_created(Write body) const;
  boost::asio::awaitable<web::Reply> publish_updated(api::PathId id, Write body) const;
  boost::asio::awaitable<web::Reply> workbook(ExportName name, ExportAsked asked,
                                              const ExportSelection& selection) const;

  // The saved workbook as the reply, read back from its file; `space` (none without a limit) is held while the
  // file is read.
  boost::asio::awaitable<web::Reply> send_workbook(const std::string& path, const ExportName& name,
                                                   std::shared_ptr<ExportSpace> space) const;

  pg::Records records_;
  Messages messages_;
  api::Replies replies_;
  std::string export_folder_;
  std::shared_ptr<ExportDisk> export_disk_;
  web::BoundedCalls& publishing_;
  Executor exporting_;
  Executor reading_;
  api::AuditLog audit_;
};

}  // namespace selatan::konsumen
