// Trimming: a text without the given bytes at either end (by default the ASCII blanks: space, tab, line feed,
// vertical tab, form feed, carriage return).
#pragma once

#include <string_view>

namespace selatan::text {

inline constexpr std::string_view ascii_blanks = " \t\n\v\f\r";

// The part of s between its first and last byte that is not in cut; empty when every byte is.
std::string_view trim(std::string_view s, std::string_view cut = ascii_blanks);

}  // namespace selatan::text
