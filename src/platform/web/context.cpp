// Joining a reply into the one under construction, and the path parameter lookup of a request.
#include "platform/web/context.hpp"

namespace selatan::web {

void Response::join(Reply reply) {
  for (const auto& field : reply.headers.fields()) headers_.set(field.name, field.value);
  set_status(reply.status);
  if (!cause_) cause_ = std::move(reply.cause);
  // A listing's text is never held twice.
  if (body_.empty()) body_ = std::move(reply.body);
  else body_.append(reply.body);
  if (reply.stream) stream_ = std::move(reply.stream);
}

const std::string& Context::param(std::string_view name) const {
  static const std::string none;
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return none;
}

}  // namespace selatan::web
