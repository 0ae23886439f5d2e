// What the service is built from, as selatan_build_info states it: its version and its source revision.
#pragma once

#include <string>

namespace selatan::operations {

struct BuildInfo {
  std::string version;
  std::string revision;  // "unknown" for a build from a tree without git's history
};

// This binary's.
BuildInfo this_build();

}  // namespace selatan::operations
