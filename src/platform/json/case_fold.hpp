// Simple Unicode case folding: how a request key finds its field without regard to letter case.
#pragma once

#include <string_view>

namespace selatan::json {

// The simple case fold of one code point (Unicode 15.0 CaseFolding, statuses C and S): 'K', 'k' and the Kelvin
// sign U+212A all fold to 'k'; 'ſ' U+017F folds to 's'; a code point without a fold is itself.
char32_t simple_fold(char32_t c);

// True when the two UTF-8 texts have the same number of code points and each pair folds alike. A byte that is
// not valid UTF-8 equals only the same byte.
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace selatan::json
