// Settings from the process environment.
#include "platform/settings/environment.hpp"

#include <cstdlib>

namespace selatan::settings {

// Reads settings through getenv and treats an unset variable and an empty one alike as nullopt;
// the default and the required failure both build on that lookup, so they agree on what is
// missing.
std::optional<std::string> lookup(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string value_or(const char* name, std::string_view fallback) {
  auto v = lookup(name);
  return v ? *v : std::string(fallback);
}

Result<std::string> required(const char* name) {
  auto v = lookup(name);
  if (!v) return fail("the setting " + std::string(name) + " is required but not set");
  return *v;
}

}  // namespace selatan::settings
