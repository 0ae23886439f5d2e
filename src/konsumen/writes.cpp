// Consumer writes: the body passed its check before they run; each reply says whether its messages went out.
#include "konsumen/handlers.hpp"
#include "platform/web/blocking_call.hpp"

namespace selatan::konsumen {

boost::asio::awaitable<web::Reply> Handlers::create(Write body) const {
  // The mail message follows only a consumer that was handed over.
  const bool sent = co_await web::call_on(publishing_, [&] { return messages_.created(body.raw) && messages_.to_mail(body.raw); });
  if (!sent) co_return replies_.failed();
  co_return replies_.text("Successfully insert data");
}

boost::asio::awaitable<web::Reply> Handlers::update(api::PathId id, Write body) const {
  const bool sent = co_await web::call_on(publishing_, [&] { return bool(messages_.updated(updated_konsumen(id.value, body.fields))); });
  if (!sent) co_return replies_.failed();
  co_return replies_.text("Successfully update data with id " + id.text);
}

}  // namespace selatan::konsumen
