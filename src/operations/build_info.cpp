// This binary's version and revision, baked in by the build.
#include "operations/build_info.hpp"

#include "build_revision.hpp"

namespace selatan::operations {

BuildInfo this_build() { return {.version = SELATAN_VERSION, .revision = SELATAN_REVISION}; }

}  // namespace selatan::operations
