// An error of the database or of the ORM, carrying its exact text.
#pragma once

#include <stdexcept>

namespace selatan::orm {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace selatan::orm
