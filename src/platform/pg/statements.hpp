// The statements one connection has prepared, by text and parameter types, and the failures of prepares still
// referred to by statements in flight.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace selatan::pg {

class Statements {
 public:
  struct Named {
    const std::string& name;
    bool fresh;  // not prepared yet: the caller sends the prepare before its first use
  };
  // The statement's name, made on first use. Names are never reused on a connection.
  Named name_for(std::string_view sql, const std::vector<unsigned>& types);
  // Drops a statement whose prepare or run failed: it is prepared afresh, under a new name, next time.
  // Tells whether it was known.
  bool forget(const std::string& name);

  // A prepare that failed: statements sent after it under the same name fail with its text, not with the
  // server's "does not exist".
  void prepare_failed(const std::string& name, const std::string& text) { failed_prepares_[name] = text; }
  const std::string* prepare_failure(const std::string& name) const;
  // Once nothing is in flight, no statement refers to a failed prepare any more.
  void settle() { failed_prepares_.clear(); }

 private:
  std::unordered_map<std::string, std::string> names_;  // statement text and parameter types -> name
  std::unordered_map<std::string, std::string> failed_prepares_;
  unsigned made_ = 0;
};

}  // namespace selatan::pg
