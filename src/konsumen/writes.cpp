// Consumer writes: the body passed its check before they run; each reply says whether its messages went out, and a
// failed one keeps the broker's text as its cause.
#include "konsumen/handlers.hpp"
#include "platform/web/blocking_call.hpp"

namespace selatan::konsumen {

boost::asio::awaitable<web::Reply> Handlers::create(Write body) const {
  // The mail message follows only a consumer that was handed over.
  Result<void> sent = co_await web::call_on(publishing_, [&]() -> Result<void> {
    if (Result<void> created = messages_.created(body.raw); !created) return created;
    return messages_.to_mail(body.raw);
  });
  if (!sent) co_return replies_.failed(web::FailureKind::broker, sent.error());
  co_return replies_.text("Successfully insert data");
}

boost::asio::awaitable<web::Reply> Handlers::update(api::PathId id, Write body) const {
  Result<void> sent =
      co_await web::call_on(publishing_, [&] { return messages_.updated(updated_konsumen(id.value, body.fields)); });
  if (!sent) co_return replies_.failed(web::FailureKind::broker, sent.error());
  co_return replies_.text("Successfully update data with id " + id.text);
}

}  // namespace selatan::konsumen
