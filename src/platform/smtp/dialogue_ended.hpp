// What ends a delivery's dialogue early, inside this layer only: thrown where the dialogue breaks off, caught by
// send_mail, which gives its exact text as the failure of its Result.
#pragma once

#include <stdexcept>
#include <string>

namespace selatan::smtp {

class DialogueEnded : public std::runtime_error {
 public:
  explicit DialogueEnded(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace selatan::smtp
