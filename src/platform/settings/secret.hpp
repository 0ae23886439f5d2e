// Secret settings, given either in the environment or as a file that holds the value (NAME_FILE), the way
// container platforms mount secrets: the file's content with one final line feed trimmed is the value.
#pragma once

#include <optional>
#include <string>

#include "platform/result/result.hpp"

namespace selatan::settings {

// The value of `name`, or the content of the file that `name`_FILE names; nullopt when neither is supplied (an
// empty variable counts as not supplied). Fails naming both settings when both are given, and naming the setting
// and the file when the file cannot be read, holds more than 64 KiB or is empty. No text ever holds the value.
Result<std::optional<std::string>> secret(const std::string& name);

// The value read from a secret file's content: one final line feed trimmed, nothing else.
std::string secret_file_value(std::string content);

}  // namespace selatan::settings
