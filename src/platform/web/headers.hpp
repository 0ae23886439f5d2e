// Header fields of a request or a reply: kept in arrival (or insertion) order, names compared without regard to
// ASCII letter case, values kept byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace selatan::web {

struct Field {
  std::string name;
  std::string value;
};

class Headers {
 public:
  // The first value of the name; empty text when the name is absent.
  std::string_view get(std::string_view name) const;
  bool contains(std::string_view name) const;

  // Replaces every earlier value of the name: the first keeps its place, the others go; appended when absent.
  void set(std::string_view name, std::string_view value);
  // Appends one more value, keeping the earlier ones.
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace selatan::web
