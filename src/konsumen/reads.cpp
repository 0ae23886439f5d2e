// Consumer reads: every consumer, or those of one id, written as the rows arrive.
#include "konsumen/handlers.hpp"

namespace selatan::konsumen {

boost::asio::awaitable<web::Reply> Handlers::all() const {
  co_return co_await replies_.list([&](auto&& emit) { return records_.each<Konsumens>(emit); });
}

boost::asio::awaitable<web::Reply> Handlers::by_id(api::PathId id) const {
  co_return co_await replies_.list([&](auto&& emit) { return records_.each_filtered<Konsumens>("id", id.value, emit); });
}

}  // namespace selatan::konsumen
