// The record registry and its consistency checks.
#include "platform/orm/registry.hpp"

#include <set>

namespace selatan::orm {

// Admits a model only while the registry is open and after its names prove unique, storing it
// last, so a failed call changes nothing.
Result<void> Registry::add(ModelInfo m) {
  if (closed_) return fail("RegisterModel must be run before BootStrap");
  for (const auto& other : models_) {
    if (other.full_name == m.full_name)
      return fail("<orm.RegisterModel> model `" + m.full_name + "` repeat register, must be unique");
    if (other.table == m.table)
      return fail("<orm.RegisterModel> table name `" + m.table + "` repeat register, must be unique");
  }
  // Fresh for each call: different models may share a column name, one model may not repeat it.
  std::set<std::string> names;
  for (const auto& c : m.columns)
    if (!names.insert(c.name).second)
      return fail("field: " + m.full_name + "." + c.field + ", duplicate column name: " + c.name);
  models_.push_back(std::move(m));
  return {};
}

}  // namespace selatan::orm
