// UTF-8 validity of a whole text.
#include "platform/text/utf8.hpp"

namespace selatan::text {

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode_utf8(s, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace selatan::text
