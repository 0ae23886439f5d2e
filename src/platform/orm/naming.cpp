// The column naming rule.
#include "platform/orm/naming.hpp"

namespace selatan::orm {

std::string column_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  bool seen_other = false;  // an earlier byte that is not "_"
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0 && seen_other) out += '_';
    out += upper ? static_cast<char>(c - 'A' + 'a') : c;
    if (c != '_') seen_other = true;
  }
  return out;
}

}  // namespace selatan::orm
