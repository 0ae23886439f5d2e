// Validation errors and the check result: rules are tested one after another, each failure is kept as a key and
// a message, and the first failure is what a check reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/validation/rules.hpp"

#include "platform/result/result.hpp"

namespace selatan::validation {

struct Error {
  std::string key;
  // The label of the key, one blank, the rule's message. Only a dotted key ("Field.Label") has a label, the text
  // after its last dot, so for a plain key the message is " Can not be empty" and the like.
  std::string message;
};

class Validation {
 public:
  void required(std::string_view text, std::string_view key) { test(is_present(text), Rule::Required, key); }
  void required(int64_t value, std::string_view key) { test(is_present(value), Rule::Required, key); }
  void email(std::string_view text, std::string_view key) { test(is_email(text), Rule::Email, key); }

  bool has_errors() const { return !errors_.empty(); }
  const std::vector<Error>& errors() const { return errors_; }

  // The check's outcome: a failure whose text is the first error's key immediately followed by its message.
  Result<void> result() const;

 private:
  void test(bool satisfied, Rule rule, std::string_view key);

  std::vector<Error> errors_;
};

}  // namespace selatan::validation
