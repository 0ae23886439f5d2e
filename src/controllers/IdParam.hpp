// The ":id" path segment read as a base-10 integer with an optional sign; any other text gives 0, digits beyond
// the signed 64-bit range the nearest bound. A failed parse is reported nowhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace selatan::controllers {

int64_t ParseId(std::string_view text);

}  // namespace selatan::controllers
