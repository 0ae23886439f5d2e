// Settings read from the environment: a value or its default, and required settings that must be supplied.
// An empty variable counts as not supplied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace selatan::settings {

std::optional<std::string> lookup(const char* name);
std::string value_or(const char* name, std::string_view fallback);
// The value, or a failure "the setting <name> is required but not set".
Result<std::string> required(const char* name);

}  // namespace selatan::settings
