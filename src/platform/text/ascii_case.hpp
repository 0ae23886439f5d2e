// ASCII letter case: one byte or a whole text in lower or upper case, and comparison without regard to case.
// Only A to Z and a to z change; every other byte, UTF-8 included, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace selatan::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);

// True when both texts are equal without regard to ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace selatan::text
