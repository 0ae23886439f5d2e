// Consumer writes: the body passed its check before they run; each reply says whether the broker took its messages
// (200), did not (500) or may have (504: the message went out and no answer came), and a failed one keeps the
// broker's text as its cause. A write that finds no publication thread within the bounds is
// answered at once, and nothing of it is published.
// Each write's audit event is written once its reply is known.
#include "konsumen/handlers.hpp"

namespace selatan::konsumen {
namespace {

// The cause of a write that was not published for want of a publication thread.
std::string not_taken(web::CallRefusal refusal, const web::CallBounds& bounds) {
  if (refusal == web::CallRefusal::full)
    return std::to_string(bounds.waiting) + " writes wait for a publication thread already";
  return "no publication thread was free within " + std::to_string(bounds.wait.count() / 1000) + " s";
}

}  // namespace

boost::asio::awaitable<web::Reply> Handlers::publish_created(Write body) const {
  // The mail message follows only a consumer that was handed over. (The calls are named before they are awaited:
  // g++ 12 destroys a lambda's captures twice when the lambda is a temporary in a co_await expression.)
  auto publish = [this, raw = std::move(body.raw)] { return messages_.created(raw); };
  auto sent = co_await publishing_.call(std::move(publish));
  if (auto* refusal = std::get_if<web::CallRefusal>(&sent))
    co_return replies_.unavailable(web::FailureKind::broker, not_taken(*refusal, publishing_.bounds()));
  if (Result<void>& published = std::get<Result<void>>(sent); !published)
    co_return replies_.failed(web::FailureKind::broker, published.failure());
  co_return replies_.text(created_text);
}

boost::asio::awaitable<web::Reply> Handlers::publish_updated(api::PathId id, Write body) const {
  auto publish = [this, konsumen = updated_konsumen(id.value, body.fields)] { return messages_.updated(konsumen); };
  auto sent = co_await publishing_.call(std::move(publish));
  if (auto* refusal = std::get_if<web::CallRefusal>(&sent))
    co_return replies_.unavailable(web::FailureKind::broker, not_taken(*refusal, publishing_.bounds()));
  if (Result<void>& published = std::get<Result<void>>(sent); !published)
    co_return replies_.failed(web::FailureKind::broker, published.failure());
  co_return replies_.text(std::string(updated_text) + id.text);
}

boost::asio::awaitable<web::Reply> Handlers::create(Write body, api::Trail trail) const {
  web::Reply reply = co_await publish_created(std::move(body));
  co_await audit_.write(trail, reply.status);
  co_return reply;
}

boost::asio::awaitable<web::Reply> Handlers::update(api::PathId id, Write body, api::Trail trail) const {
  web::Reply reply = co_await publish_updated(std::move(id), std::move(body));
  co_await audit_.write(trail, reply.status);
  co_return reply;
}

}  // namespace selatan::konsumen
