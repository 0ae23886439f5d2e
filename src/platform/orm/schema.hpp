// The schema statements of a record (CREATE TABLE with its column lines) and the statement that adds one column.
#pragma once

#include <string>
#include <vector>

#include "platform/orm/model.hpp"

namespace selatan::orm {

std::string create_table_statement(const ModelInfo& model);
std::string add_column_statement(const ModelInfo& model, const Column& column);
// Every record's schema statement in registry order, separated by one empty line, ending in a line feed.
std::string all_statements(const std::vector<ModelInfo>& models);

}  // namespace selatan::orm
