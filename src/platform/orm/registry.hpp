// The record registry: the ordered list of persistent records, filled at start-up and closed before the schema
// work begins. Registration enforces consistency (one entry per record, per table, per column name).
#pragma once

#include <string>
#include <vector>

#include "platform/orm/model.hpp"
#include "platform/result/result.hpp"

namespace selatan::orm {

class Registry {
 public:
  // Fails with the exact message on a repeated record, a repeated table or two fields with one column name,
  // and after the registry is closed.
  Result<void> add(ModelInfo model);
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

  const std::vector<ModelInfo>& models() const { return models_; }

 private:
  std::vector<ModelInfo> models_;
  bool closed_ = false;
};

}  // namespace selatan::orm
