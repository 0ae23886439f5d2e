// The access token filter.
#include "platform/web/bearer_token.hpp"

#include <algorithm>
#include <memory>

#include "platform/text/ascii_case.hpp"

namespace selatan::web {
namespace {

// Compares every byte of the longer text, so the time taken tells nothing of where the texts part.
bool same_bytes(std::string_view given, std::string_view token) {
  const std::size_t n = std::max(given.size(), token.size());
  // Unequal lengths must count as a difference from the start: the shorter text is padded with
  // zero bytes below, so a text ending in a real zero byte could otherwise equal a shorter one.
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    differ |= static_cast<unsigned char>(a ^ b);
  }
  return differ == 0;
}

}  // namespace

bool bearer_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view scheme = "Bearer ";
  // An empty token matches nothing; without this test a bare "Bearer " would pass. The length test
  // ensures that both substr calls start within the text.
  if (token.empty() || authorization.size() < scheme.size() ||
      !text::ascii_iequals(authorization.substr(0, scheme.size()), scheme))
    return false;
  return same_bytes(authorization.substr(scheme.size()), token);
}

Filter bearer_token_filter(std::string token, std::vector<std::string> open_paths, Reply refusal) {
  refusal.headers.set("WWW-Authenticate", "Bearer");
  // The filter is a std::function, which may be copied; copies share this one constant tuple.
  auto shared = std::make_shared<const std::tuple<std::string, std::vector<std::string>, Reply>>(
      std::move(token), std::move(open_paths), std::move(refusal));
  return [shared](Context& ctx) {
    const auto& [token, open_paths, refusal] = *shared;
    // An open path must equal the request's path exactly; paths beneath it still need the token.
    if (std::find(open_paths.begin(), open_paths.end(), ctx.request.path) != open_paths.end()) return;
    if (bearer_matches(ctx.request.headers.get("Authorization"), token)) return;
    ctx.response.join(refusal);
  };
}

}  // namespace selatan::web
