// The access filter.
#include "platform/web/bearer_token.hpp"

#include <algorithm>

#include "platform/text/ascii_case.hpp"

namespace selatan::web {
namespace {

// Compares every byte of the longer text, so the time taken tells nothing of where the texts part.
bool same_bytes(std::string_view given, std::string_view token) {
  const std::size_t n = std::max(given.size(), token.size());
  // Unequal lengths count as a difference from the start: the shorter text is padded with 0 below,
  // so "ab" and "ab" plus a NUL byte would otherwise compare equal.
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    differ |= static_cast<unsigned char>(a ^ b);
  }
  return differ == 0;
}

}  // namespace

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer ";
  // The <= also turns away the scheme with nothing after it, so a returned token has at least one
  // byte: "bearer abc" gives "abc", "Bearer " gives nothing. The result is a view into the
  // argument and lives no longer than its bytes.
  if (authorization.size() <= scheme.size() ||
      !text::ascii_iequals(authorization.substr(0, scheme.size()), scheme))
    return std::nullopt;
  return authorization.substr(scheme.size());
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
  const auto given = bearer_token(authorization);
  return !token.empty() && given && same_bytes(*given, token);
}

Filter access_filter(CurrentCredentials credentials, std::vector<std::string> open_paths, AccessReplies replies,
                     TokenCheck check) {
  replies.refusal.headers.set("WWW-Authenticate", "Bearer");
  replies.forbidding.headers.set("WWW-Authenticate", "Bearer error=\"insufficient_scope\"");
  struct Held {
    CurrentCredentials credentials;
    std::vector<std::string> open_paths;
    AccessReplies replies;
    TokenCheck check;
  };
  // Copies of the filter share this one const state, so requests only read it.
  auto held = std::make_shared<const Held>(
      Held{std::move(credentials), std::move(open_paths), std::move(replies), std::move(check)});
  return [held](Context& ctx) {
    // Whole texts are compared: an open path "/a" does not open "/a/b".
    if (std::find(held->open_paths.begin(), held->open_paths.end(), ctx.request.path) != held->open_paths.end())
      return;
    const auto token = bearer_token(ctx.request.headers.get("Authorization"));
    // This local pointer keeps the set alive while credential points into it, even if the next
    // call hands out another set.
    const std::shared_ptr<const Credentials> in_force = held->credentials();
    const TokenHash hash = token ? token_hash(*token) : TokenHash{};
    const Credential* credential = token && in_force ? in_force->find(hash) : nullptr;
    // The check is asked only about a token the set in force does not hold; a listed credential is
    // decided by its own scopes.
    if (!credential && token && held->check) {
      std::optional<Holder> holder = held->check(*token, hash);
      if (!holder) return ctx.response.join(held->replies.refusal);
      ctx.actor = std::move(holder->name);
      // The actor is already set here, so a forbidden request still carries its name.
      if (!(holder->scopes & scope_for(ctx.request.method))) ctx.response.join(held->replies.forbidding);
      return;
    }
    if (!credential) return ctx.response.join(held->replies.refusal);
    ctx.actor = credential->name;
    if (!(credential->scopes & scope_for(ctx.request.method))) ctx.response.join(held->replies.forbidding);
  };
}

Filter bearer_token_filter(std::string token, std::vector<std::string> open_paths, Reply refusal) {
  auto only = std::make_shared<const Credentials>(std::vector<Credential>{
      {.name = "token", .scopes = read_scope | write_scope, .hash = token_hash(token)}});
  if (token.empty()) only = std::make_shared<const Credentials>();
  // The copy has to come before refusal is moved from below.
  Reply forbidding = refusal;  // never sent: the one credential holds every scope
  return access_filter([only] { return only; }, std::move(open_paths),
                       {.refusal = std::move(refusal), .forbidding = std::move(forbidding)});
}

}  // namespace selatan::web
