// Reading the page parameters of a listing request, and the next page's link.
#include "api/page.hpp"

#include <charconv>
#include <limits>
#include <string_view>

namespace selatan::api {
namespace {

constexpr std::string_view limit_text = "limit must be a whole number from 1 to 10000";
constexpr std::string_view after_text = "after must be a whole number from 0 to 9223372036854775807";

// Decimal digits only, in [low, high].
std::optional<int64_t> whole_number(std::string_view text, int64_t low, int64_t high) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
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
  std::string_view query = ctx.request.query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (name == "limit") {
      if (limit) return bad("limit is given more than once");
      limit = value;
    } else if (name == "after") {
      if (after) return bad("after is given more than once");
      after = value;
    }
  }
  if (!limit && !after) return page;
  page.limit = max_limit;
  if (limit) {
    const auto n = whole_number(*limit, 1, max_limit);
    if (!n) return bad(limit_text);
    page.limit = *n;
  }
  if (after && opaque_after) {
    page.cursor = std::string(*after);
  } else if (after) {
    page.after = whole_number(*after, 0, std::numeric_limits<int64_t>::max());
    if (!page.after) return bad(after_text);
  }
  page.path = ctx.request.path;
  return page;
}

std::string Page::next_link(int64_t upper) const {
  return "<" + path + "?limit=" + std::to_string(limit) + "&after=" + std::to_string(upper) + ">; rel=\"next\"";
}

}  // namespace selatan::api
