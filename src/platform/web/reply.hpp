// What a handler gives back: the status, the header fields and the body of its reply, as they go out, and the
// cause of a failure it reports, which stays on this side.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/body_stream.hpp"
#include "platform/web/failure_cause.hpp"
#include "platform/web/headers.hpp"

namespace selatan::web {

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FailureCause> cause;  // never sent
  // A body still being made, which goes out after `body` as it comes (chunked to HTTP/1.1 clients, delimited by
  // the connection's close to HTTP/1.0 ones); none for a reply held whole.
  std::shared_ptr<BodyStream> stream;
};

// The media type of every JSON reply.
inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";

// A reply whose body is of the given media type.
inline Reply typed_reply(int status, std::string body, std::string_view content_type) {
  Reply reply{status, {}, std::move(body)};
  reply.headers.set("Content-Type", content_type);
  return reply;
}

}  // namespace selatan::web
