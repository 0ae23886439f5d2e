// The two request rules and their message table: Required (a text with something besides white space, an
// integer other than 0) and Email (the service's e-mail address pattern).
#pragma once

#include <cstdint>
#include <string_view>

namespace selatan::validation {

enum class Rule { Required, Email };

// The message a rule reports when it fails: "Can not be empty", "Must be a valid email address".
std::string_view message(Rule rule);

// Required on a text: true when something other than Unicode white space remains after trimming both ends.
// White space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. A byte that is not valid UTF-8 counts as content.
bool is_present(std::string_view text);
// Required on an integer: true when it is not 0.
bool is_present(int64_t value);

// Email: true when the whole text matches the e-mail pattern (ASCII word characters; a trailing line feed fails).
bool is_email(std::string_view text);

// The e-mail pattern (RE2 syntax; \w is the ASCII letters, the digits and the underscore).
inline constexpr std::string_view email_pattern =
    R"(^[\w!#$%&'*+/=?^_`{|}~-]+(?:\.[\w!#$%&'*+/=?^_`{|}~-]+)*@(?:[\w](?:[\w-]*[\w])?\.)+[a-zA-Z0-9](?:[\w-]*[\w])?$)";
static_assert(email_pattern.size() == 110);

}  // namespace selatan::validation
