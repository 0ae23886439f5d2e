// The access filter: a request passes only when it carries "Authorization: Bearer <token>" whose token is one of
// the credentials in force (platform/web/credentials.hpp) and that credential holds the scope its method needs.
// Without a known token it answers 401 with "WWW-Authenticate: Bearer" and the refusal reply; with a known token
// but not the scope, 403 with "WWW-Authenticate: Bearer error="insufficient_scope"" and the forbidding reply; so
// that no handler runs. Paths listed as open (probes, metrics) pass without it; a CORS preflight never reaches
// it (the CORS filter before it answers preflights). The credential's name becomes the request's actor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/app.hpp"
#include "platform/web/credentials.hpp"
#include "platform/web/reply.hpp"

namespace selatan::web {

// The token of an Authorization field's value whose scheme is "Bearer" (any letter case), or none; an empty
// token is none.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// Whether the Authorization field's value is the scheme "Bearer" (any letter case) and exactly the token. Takes
// the same time for every value of a given length, whatever the token.
bool bearer_matches(std::string_view authorization, std::string_view token);

// The credentials in force at the moment of the call; called once per request, on the I/O threads.
using CurrentCredentials = std::function<std::shared_ptr<const Credentials>()>;

struct AccessReplies {
  Reply refusal;     // no known token; the filter adds "WWW-Authenticate: Bearer"
  Reply forbidding;  // a known token without the scope; the filter adds the insufficient_scope challenge
};

Filter access_filter(CurrentCredentials credentials, std::vector<std::string> open_paths, AccessReplies replies);

// The filter of one token holding every scope; `refusal` is the reply of a request without it.
Filter bearer_token_filter(std::string token, std::vector<std::string> open_paths, Reply refusal);

}  // namespace selatan::web
