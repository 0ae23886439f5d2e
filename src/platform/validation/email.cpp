// The Email rule: one RE2 pattern, made once, matched against the whole text.
#include <re2/re2.h>

#include "platform/validation/rules.hpp"

namespace selatan::validation {

namespace {

const RE2& email_regex() {
  static const RE2 regex = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return RE2(re2::StringPiece(email_pattern.data(), email_pattern.size()), options);
  }();
  return regex;
}

}  // namespace

bool is_email(std::string_view text) {
  // The pattern is anchored at both ends and RE2's $ matches only at the very end (no multi-line mode).
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), email_regex());
}

}  // namespace selatan::validation
