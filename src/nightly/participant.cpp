// This process's token and name among the instances.
#include "nightly/participant.hpp"

#include <unistd.h>

#include <random>

#include "platform/text/hex.hpp"

namespace selatan::nightly {

// Draws 32 random hex digits for the token; a host name that is empty or cannot be read becomes
// "localhost", and the zeroed buffer's spare last byte keeps even a cut-off name terminated.
Participant Participant::this_process(std::optional<std::string> name) {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) token += text::lower_hex_digits[random() & 0xf];
  if (!name) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    name = std::string(host[0] ? host : "localhost") + ":" + std::to_string(getpid()) + ":" + token.substr(0, 8);
  }
  return Participant{std::move(*name), std::move(token)};
}

}  // namespace selatan::nightly
