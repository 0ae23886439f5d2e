// Trimming the bytes of a set from both ends of a text.
#include "platform/text/trim.hpp"

namespace selatan::text {

std::string_view trim(std::string_view s, std::string_view cut) {
  const auto first = s.find_first_not_of(cut);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cut) - first + 1);
}

}  // namespace selatan::text
