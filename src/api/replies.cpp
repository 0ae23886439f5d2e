// The replies of what stops a request short.
#include "api/replies.hpp"

namespace selatan::api {

// Maps each way a request stops short to a JSON text and a status. Failures also keep their kind
// and cause beside the reply, so the body never shows them, and a listing's error takes the same
// path through or_failed().
web::Reply Replies::failed(web::FailureKind kind, std::string cause) const {
  web::Reply reply = json_.text(error_text, 500);
  reply.cause = web::FailureCause{kind, std::move(cause)};
  return reply;
}

web::Reply Replies::failed(web::FailureKind kind, const Failure& failure) const {
  web::Reply reply = json_.text(error_text, failure.outcome_unknown ? 504 : 500);
  reply.cause = web::FailureCause{kind, failure.text};
  return reply;
}

web::Reply Replies::unavailable(web::FailureKind kind, std::string cause) const {
  web::Reply reply = json_.text(error_text, 503);
  reply.cause = web::FailureCause{kind, std::move(cause)};
  return reply;
}

web::Reply Replies::not_found() const { return json_.text(not_found_text, 404); }

web::Reply Replies::refused(const Refusal& refusal) const {
  // A broken rule still answers 200, so a client has to read the text to notice it.
  return json_.text(refusal.text, refusal.kind == Refusal::failed_check ? 200 : 400);
}

web::Reply Replies::or_failed(Result<web::Reply> listing) const {
  if (!listing) return failed(web::FailureKind::database, listing.error());
  return std::move(listing).value();
}

}  // namespace selatan::api
