// The reply texts of the web layer: reason phrases of the status codes and the plain error reply.
#pragma once

#include <string_view>

#include "platform/web/context.hpp"
#include "platform/web/reply.hpp"

namespace selatan::web {

// The reason phrase of a status code ("Not Found"); empty text for a code without one.
std::string_view status_text(int code);

// The plain error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", the status
// (when none was written before), then the message and one line feed appended to the body.
void plain_error(Response& response, int status, std::string_view message);
// The same reply as a value.
Reply plain_error(int status, std::string_view message);

}  // namespace selatan::web
