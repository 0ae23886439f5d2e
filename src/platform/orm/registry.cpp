// The record registry and its consistency checks.
#include "platform/orm/registry.hpp"

#include <set>

namespace selatan::orm {

void Registry::add(ModelInfo m) {
  if (closed_) throw RegistryError("RegisterModel must be run before BootStrap");
  for (const auto& other : models_) {
    if (other.full_name == m.full_name)
      throw RegistryError("<orm.RegisterModel> model `" + m.full_name + "` repeat register, must be unique");
    if (other.table == m.table)
      throw RegistryError("<orm.RegisterModel> table name `" + m.table + "` repeat register, must be unique");
  }
  std::set<std::string> names;
  for (const auto& c : m.columns)
    if (!names.insert(c.name).second)
      throw RegistryError("field: " + m.full_name + "." + c.field + ", duplicate column name: " + c.name);
  models_.push_back(std::move(m));
}

}  // namespace selatan::orm
