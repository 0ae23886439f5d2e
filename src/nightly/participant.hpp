// This process as it takes part in the nightly runs that the instances sharing a database hold.
#pragma once

#include <optional>
#include <string>

namespace selatan::nightly {

// This process among the instances that share the database: the name it is known by (INSTANCE_NAME, which may
// live on in a restarted process) and a token that no other process has, so that a restart under the same name
// is told apart from the process it replaces, and a second live process under that name from its holder.
struct Participant {
  std::string instance;
  std::string token;

  // The participant with a fresh random token, under `name`; without one, under the host's name, the process id
  // and the token's first eight digits (host:1234:0f3a9c21), which no other process has, even one whose host
  // name and process id repeat (containers on the host's network).
  static Participant this_process(std::optional<std::string> name);
};

}  // namespace selatan::nightly
