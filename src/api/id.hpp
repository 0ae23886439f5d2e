// The ":id" path segment, read as a base-10 integer with an optional sign; any other text gives 0, digits beyond
// the signed 64-bit range the nearest bound. A failed read is reported nowhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/refusal.hpp"
#include "platform/web/context.hpp"

namespace selatan::api {

int64_t parse_id(std::string_view text);

// The id a route's ":id" binds, with the text it came as, which some replies repeat.
struct PathId {
  int64_t value = 0;
  std::string text;

  static Read<PathId> read(const web::Context& ctx);
};

}  // namespace selatan::api
