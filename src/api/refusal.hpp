// A request the service answers without running its handler, and the reading of a handler's request part from
// the HTTP request: the part, or the refusal that is the reply instead (api/replies.hpp says which).
#pragma once

#include <string>
#include <variant>

namespace selatan::api {

struct Refusal {
  enum Kind {
    failed_check,    // the body broke one of its rules
    unusable_input,  // a path parameter the handler cannot use
  };
  Kind kind;
  std::string text;
};

template <class Part>
using Read = std::variant<Part, Refusal>;

}  // namespace selatan::api
