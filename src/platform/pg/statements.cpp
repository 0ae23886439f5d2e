// Prepared statement names of one connection.
#include "platform/pg/statements.hpp"

namespace selatan::pg {

// Names are kept by SQL text plus parameter types, so the same text with other types gets its own
// name, and the counter only grows, so a forgotten name never returns.
Statements::Named Statements::name_for(std::string_view sql, const std::vector<unsigned>& types) {
  std::string key(sql);
  // Text "select $1" with type 23 gives the key "select $1", the byte 0x1f, then "23".
  for (unsigned t : types) key += "\x1f" + std::to_string(t);
  auto it = names_.find(key);
  if (it != names_.end()) return {it->second, false};
  it = names_.emplace(std::move(key), "selatan_p" + std::to_string(++made_)).first;
  return {it->second, true};
}

bool Statements::forget(const std::string& name) {
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    if (it->second != name) continue;
    // The name passed in may refer to this very entry, so it is not read after the erase.
    names_.erase(it);
    return true;
  }
  return false;
}

const std::string* Statements::prepare_failure(const std::string& name) const {
  auto it = failed_prepares_.find(name);
  return it == failed_prepares_.end() ? nullptr : &it->second;
}

}  // namespace selatan::pg
