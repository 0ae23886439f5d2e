// Consumer reads: every consumer (or one page of them), or those of one id, written as the rows arrive. A
// listing's source may outlive the call (a long listing goes out as it is made), so it holds what it reads.
#include "api/page_range.hpp"
#include "api/selected_listing.hpp"
#include "konsumen/handlers.hpp"

namespace selatan::konsumen {

boost::asio::awaitable<web::Reply> Handlers::all(Listing listing) const {
  if (!listing.selection.plain()) {
    co_return co_await api::selected_listing<Konsumens>(records_, replies_, listing.sql(), listing.selection,
                                                        api::qualified_select<Konsumens>(),
                                                        api::qualified_from<Konsumens>());
  }
  const api::Page& page = listing.selection.page;
  if (!page.asked())
    co_return co_await replies_.list([this](auto&& emit) { return records_.each<Konsumens>(emit); });
  std::string keys = orm::keys_above_statement<Konsumens>();
  std::vector<orm::Value> no_args;
  Result<api::KeyRange> range = co_await api::page_range(records_, page, std::move(keys), std::move(no_args));
  if (!range) co_return replies_.failed(web::FailureKind::database, range.error());
  auto rows = [this, args = std::vector<orm::Value>{range->after, range->last()}](auto&& emit) {
    return records_.each_raw<Konsumens>(orm::key_range_statement<Konsumens>(), args, emit);
  };
  web::Headers link = api::page_headers(page, *range);
  co_return co_await replies_.list(std::move(rows), std::move(link));
}

boost::asio::awaitable<web::Reply> Handlers::by_id(api::PathId id) const {
  co_return co_await replies_.list(
      [this, id = id.value](auto&& emit) { return records_.each_filtered<Konsumens>("id", id, emit); });
}

}  // namespace selatan::konsumen
