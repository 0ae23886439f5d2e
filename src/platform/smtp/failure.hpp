// The failure that ends a delivery, carrying the exact text send_mail returns.
#pragma once

#include <stdexcept>
#include <string>

namespace selatan::smtp {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace selatan::smtp
