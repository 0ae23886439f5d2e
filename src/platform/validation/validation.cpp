// Validation errors and the check result.
#include "platform/validation/validation.hpp"

#include <utility>

namespace selatan::validation {

void Validation::test(bool satisfied, Rule rule, std::string_view key) {
  if (satisfied) return;
  std::string_view label;
  // For the key "User.Email" the label is "Email", and a failed Required gives "Email Can not be
  // empty".
  if (auto dot = key.rfind('.'); dot != std::string_view::npos) label = key.substr(dot + 1);
  std::string text(label);
  text += ' ';
  text += message(rule);
  errors_.push_back(Error{std::string(key), std::move(text)});
}

Result<void> Validation::result() const {
  if (errors_.empty()) return {};
  return fail(errors_.front().key + errors_.front().message);
}

}  // namespace selatan::validation
