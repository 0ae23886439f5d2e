// This process's token among the instances.
#include "nightly/participant.hpp"

#include <random>

#include "platform/text/hex.hpp"

namespace selatan::nightly {

Participant Participant::this_process(std::string instance) {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) token += text::lower_hex_digits[random() & 0xf];
  return Participant{std::move(instance), std::move(token)};
}

}  // namespace selatan::nightly
