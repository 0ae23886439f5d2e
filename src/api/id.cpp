// Reading the id of a path.
#include "api/id.hpp"

#include <limits>

namespace selatan::api {

int64_t parse_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate as a negative number, whose range reaches one further than the positive one.
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (!saturated && (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)))
      saturated = true;
  }
  if (saturated) return negative ? min : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  return value == min ? std::numeric_limits<int64_t>::max() : -value;
}

Read<PathId> PathId::read(const web::Context& ctx) {
  const std::string& text = ctx.param(":id");
  return PathId{parse_id(text), text};
}

}  // namespace selatan::api
