// What ends a delivery's dialogue early, inside this layer only: thrown where the dialogue breaks off, caught by
// the session, which gives its exact text as the mail's failure. `passing` tells a fault that a later try may
// not meet (a 4xx reply, a connection that could not be made or broke) from one that it would meet again.
#pragma once

#include <stdexcept>
#include <string>

namespace selatan::smtp {

class DialogueEnded : public std::runtime_error {
 public:
  explicit DialogueEnded(const std::string& text, bool passing = false) : std::runtime_error(text), passing(passing) {}
  bool passing;
};

}  // namespace selatan::smtp
