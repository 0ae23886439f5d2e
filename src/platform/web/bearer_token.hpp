// The access token: a filter that lets a request through only when it carries "Authorization: Bearer <token>",
// compared in constant time, and otherwise answers 401 with "WWW-Authenticate: Bearer" and the refusal reply, so
// that no handler runs. Paths listed as open (probes, metrics) pass without it; a CORS preflight never reaches
// it (the CORS filter before it answers preflights).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/web/app.hpp"
#include "platform/web/reply.hpp"

namespace selatan::web {

// Whether the Authorization field's value is the scheme "Bearer" (any letter case) and exactly the token. Takes
// the same time for every value of a given length, whatever the token.
bool bearer_matches(std::string_view authorization, std::string_view token);

// `refusal` is the reply of a request without the token; the filter adds "WWW-Authenticate: Bearer" to it.
Filter bearer_token_filter(std::string token, std::vector<std::string> open_paths, Reply refusal);

}  // namespace selatan::web
