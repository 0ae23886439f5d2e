// Zones from the host's zone database.
#include "platform/time/time.hpp"

#include <cstdlib>

namespace selatan {

Result<const date::time_zone*> find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return fail("unknown time zone " + std::string(name));
  }
}

const date::time_zone* local_zone() {
  // Chosen once, on the first call, and kept for the life of the process, so a later change of TZ
  // has no effect.
  static const date::time_zone* zone = [] {
    const date::time_zone* z = nullptr;
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name = tz;
      if (name.front() == ':') name.remove_prefix(1);
      // A TZ name that is not found is not an error: z stays null and the host's own zone is tried
      // next.
      if (auto found = find_zone(name)) z = *found;
    }
    if (!z) {
      try {
        z = date::current_zone();
      } catch (const std::exception&) {
        z = date::locate_zone("Etc/UTC");
      }
    }
    return z;
  }();
  return zone;
}

}  // namespace selatan
