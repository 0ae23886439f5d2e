// Reading the page parameters of a listing request, and the next page's link.
#include "api/page.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/web/query_pairs.hpp"

namespace selatan::api {
namespace {

// Decimal digits only, in [low, high].
std::optional<int64_t> whole_number(std::string_view text, int64_t low, int64_t high) {
  // The largest int64 has 19 digits. Leading zeros count towards the length, so a longer text is
  // refused even if its value is small.
  if (text.empty() || text.size() > 19) return std::nullopt;
  // Needed besides from_chars, which would take a leading minus sign.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Nineteen digits can still overflow, as 9999999999999999999 does; from_chars reports that
  // through ec.
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return std::nullopt;
  return v;
}

Refusal bad(std::string_view text) { return Refusal{Refusal::unusable_input, std::string(text)}; }

}  // namespace

int64_t Page::lower() const { return after ? *after : std::numeric_limits<int64_t>::min(); }

int64_t KeyRange::last() const { return upper ? *upper : std::numeric_limits<int64_t>::max(); }

Read<Page> Page::read(const web::Context& ctx, bool opaque_after) {
  Page page;
  std::optional<std::string_view> limit, after;
  web::QueryPairs pairs(ctx.request.query);
  while (const std::optional<web::QueryPair> pair = pairs.next()) {
    const std::string_view name = pair->name;
    const std::string_view value = pair->value;
    if (name == "limit") {
      if (limit) return bad(limit_twice_text);
      limit = value;
    } else if (name == "after") {
      if (after) return bad(after_twice_text);
      after = value;
    }
  }
  // Leaves limit at 0, so asked() is false and the whole listing is meant.
  if (!limit && !after) return page;
  page.limit = max_limit;
  if (limit) {
    const auto n = whole_number(*limit, 1, max_limit);
    if (!n) return bad(limit_text);
    page.limit = *n;
  }
  // The cursor is kept unread and page.after stays empty, so lower() sets no bound from it.
  if (after && opaque_after) {
    page.cursor = std::string(*after);
  } else if (after) {
    page.after = whole_number(*after, 0, std::numeric_limits<int64_t>::max());
    if (!page.after) return bad(after_text);
  }
  page.path = ctx.request.path;
  return page;
}

// Repeats only limit and after: path "/konsumen", limit 50 and upper 120 give
// </konsumen?limit=50&after=120>; rel="next".
std::string Page::next_link(int64_t upper) const {
  return "<" + path + "?limit=" + std::to_string(limit) + "&after=" + std::to_string(upper) + ">; rel=\"next\"";
}

}  // namespace selatan::api
