// Settings read from the environment: a value or its default, and required settings that must be supplied.
// An empty variable counts as not supplied.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace selatan::settings {

// A required setting that is missing; the message names it.
struct Missing : std::runtime_error {
  explicit Missing(std::string_view name);
  std::string name;
};

// A setting whose value cannot be used; the message names it and says why (never showing a secret value).
struct Invalid : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::optional<std::string> lookup(const char* name);
std::string value_or(const char* name, std::string_view fallback);
std::string required(const char* name);  // throws Missing

}  // namespace selatan::settings
