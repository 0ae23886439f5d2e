// What a handler gives back: the status, the header fields and the body of its reply, as they go out.
#pragma once

#include <string>

#include "platform/web/headers.hpp"

namespace selatan::web {

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
};

}  // namespace selatan::web
