// Dispatch of a request through the filters, the router and the handler.
#include "platform/web/app.hpp"

#include <exception>
#include <optional>

#include "platform/web/path.hpp"
#include "platform/web/plain_error.hpp"

namespace selatan::web {
namespace {

bool filter_matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*" && i + 1 == pattern.size()) return true;
    if (i >= path.size()) return false;
    if (!is_param_segment(pattern[i]) && pattern[i] != path[i]) return false;
  }
  return pattern.size() == path.size();
}

}  // namespace

void App::insert_filter(std::string_view pattern, Filter filter) {
  filters_.push_back(FilterEntry{split_pattern(pattern), std::move(filter)});
}

bool App::begin(Context& ctx) const {
  // The asterisk form ("OPTIONS *") is the one path "*"; it passes the filters and matches no route.
  auto segments = split_request_path(ctx.request.path);
  std::vector<std::string> filter_path = segments ? *segments : split_pattern(ctx.request.path);
  for (const auto& f : filters_) {
    if (!filter_matches(f.pattern, filter_path)) continue;
    f.filter(ctx);
    if (ctx.response.status_written()) return false;
  }
  if (!segments) {
    plain_error(ctx.response, 400, "Bad Request");
    return false;
  }
  auto match = ctx.request.path == "*" ? std::nullopt : router_.find(ctx.request.method, *segments);
  if (!match) {
    plain_error(ctx.response, 404, "Not Found");
    return false;
  }
  ctx.route = match->route;
  ctx.params = std::move(match->params);
  return true;
}

boost::asio::awaitable<void> App::run(Context& ctx) const {
  // A failed handler's reply is dropped; what the filters set stays.
  std::optional<Reply> reply;
  try {
    reply = co_await ctx.route->handle(ctx);
  } catch (...) {
    reply.reset();
  }
  if (!reply) co_return plain_error(ctx.response, 500, "Internal Server Error");
  ctx.response.join(std::move(*reply));
}

}  // namespace selatan::web
