// The service's replies: JSON in the application's style, and the one place where what stops a request short
// becomes its reply:
//   a failure the caller cannot mend (the database, the broker, the disk)  -> the JSON text "Error", status 500,
//                                                                             its cause kept beside the reply;
//                                                                             nothing was stored;
//   a write whose outcome nobody can tell (Failure::outcome_unknown)        -> "Error", status 504, its cause kept
//                                                                             the same way: it may or may not
//                                                                             have been stored;
//   a part too busy to take the request now (the broker's publications)    -> "Error", status 503, its cause
//                                                                             kept the same way;
//   a write to a row that does not exist                                    -> "Data not found", status 404;
//   a body that breaks one of its rules                                     -> the check's text, status 200;
//   a path parameter the handler cannot use                                 -> its text, status 400;
//   a request that cannot be taken as it stands (an Idempotency-Key's)     -> its text, status 422 or 409.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/refusal.hpp"
#include "platform/result/result.hpp"
#include "platform/web/json_replies.hpp"

namespace selatan::api {

// The texts of the replies above.
inline constexpr std::string_view error_text = "Error";
inline constexpr std::string_view not_found_text = "Data not found";

class Replies {
 public:
  explicit Replies(web::JsonReplies json) : json_(json) {}

  // The JSON text, status 200.
  web::Reply text(std::string_view text) const { return json_.text(text); }

  // The cause (what failed and its text) goes with the reply to the server, which tells the service's hook of it;
  // the client sees only "Error".
  web::Reply failed(web::FailureKind kind, std::string cause) const;
  // The same for a failed call's own failure: with status 504 instead when its outcome is unknown.
  web::Reply failed(web::FailureKind kind, const Failure& failure) const;
  // The same with status 503: nothing was done, and the request may be sent again later.
  web::Reply unavailable(web::FailureKind kind, std::string cause) const;
  web::Reply not_found() const;
  web::Reply refused(const Refusal& refusal) const;
  // The text with status 422: the request contradicts what was done before (a key used by another request).
  web::Reply unprocessable(std::string_view text) const { return json_.text(text, 422); }
  // The text with status 409: what the request needs is held by another one.
  web::Reply conflict(std::string_view text) const { return json_.text(text, 409); }

  // A listing written as its rows arrive (web::JsonReplies::list and lists); failed() with the database's text
  // when a query fails.
  // `headers` go with the listing's reply.
  template <class Source>
  boost::asio::awaitable<web::Reply> list(Source source, web::Headers headers = {}) const {
    Result<web::Reply> listing = co_await json_.list(std::move(source), std::move(headers));
    co_return or_failed(std::move(listing));
  }
  template <record::Described R, class... Sources>
  boost::asio::awaitable<web::Reply> lists(web::Headers headers, Sources... sources) const {
    Result<web::Reply> listing = co_await json_.lists<R>(std::move(headers), std::move(sources)...);
    co_return or_failed(std::move(listing));
  }

 private:
  web::Reply or_failed(Result<web::Reply> listing) const;

  web::JsonReplies json_;
};

}  // namespace selatan::api
