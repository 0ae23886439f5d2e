// Path parameter lookup of a request.
#include "platform/web/context.hpp"

namespace selatan::web {

const std::string& Context::param(std::string_view name) const {
  static const std::string none;
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return none;
}

}  // namespace selatan::web
