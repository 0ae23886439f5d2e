// The access filter: a request passes only when it carries "Authorization: Bearer <token>" whose token is one of
// the credentials in force (platform/web/credentials.hpp), or else one that the signed-token check knows, and that
// credential or holder holds the scope its method needs.
// Without a known token it answers 401 with "WWW-Authenticate: Bearer" and the refusal reply; with a known token
// but not the scope, 403 with "WWW-Authenticate: Bearer error="insufficient_scope"" and the forbidding reply; so
// that no handler runs. Paths listed as open (probes, metrics) pass without it; a CORS preflight never reaches
// it (the CORS filter before it answers preflights). The credential's name becomes the request's actor.
#pragma once

#include <cstdint>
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

// Who a token that is none of the credentials' stands for (a signed token's holder): a name and its scopes.
struct Holder {
  std::string name;
  std::uint8_t scopes = 0;  // Scope bits
};

// The holder of a token that no credential has, given with its hash; none for a token it does not know. Called on
// the I/O threads.
using TokenCheck = std::function<std::optional<Holder>(std::string_view token, const TokenHash& hash)>;

struct AccessReplies {
  Reply refusal;     // no known token; the filter adds "WWW-Authenticate: Bearer"
  Reply forbidding;  // a known token without the scope; the filter adds the insufficient_scope challenge
};

// A token no credential has is asked of `check`, when there is one; the request's actor is its holder's name.
Filter access_filter(CurrentCredentials credentials, std::vector<std::string> open_paths, AccessReplies replies,
                     TokenCheck check = nullptr);

// The filter of one token holding every scope; `refusal` is the reply of a request without it.
Filter bearer_token_filter(std::string token, std::vector<std::string> open_paths, Reply refusal);

}  // namespace selatan::web
