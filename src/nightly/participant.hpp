// This process as it takes part in the nightly runs that the instances sharing a database hold.
#pragma once

#include <string>

namespace selatan::nightly {

// This process among the instances that share the database: the name it is known by (INSTANCE_NAME, which may
// live on in a restarted process) and a token that no other process has, so that a restart under the same name
// is told apart from the process it replaces.
struct Participant {
  std::string instance;
  std::string token;

  // The participant with a fresh random token.
  static Participant this_process(std::string instance);
};

}  // namespace selatan::nightly
