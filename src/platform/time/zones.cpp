// Zones from the host's zone database. A zone's file is read when the zone is found, never later: a conversion
// while serving must not need a descriptor (there may be none left) nor meet a file that went away.
#include "platform/time/time.hpp"

#include <cstdlib>

namespace selatan {
namespace {

// The database reads a zone's transitions on its first conversion; one conversion here makes that happen now.
const date::time_zone* loaded(const date::time_zone* zone) {
  (void)zone->get_info(date::sys_seconds{});
  return zone;
}

}  // namespace

Result<const date::time_zone*> find_zone(std::string_view name) {
  try {
    return loaded(date::locate_zone(name));
  } catch (const std::exception&) {
    return fail("unknown time zone " + std::string(name));
  }
}

const date::time_zone* local_zone() {
  static const date::time_zone* zone = [] {
    const date::time_zone* z = nullptr;
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name = tz;
      if (name.front() == ':') name.remove_prefix(1);
      if (auto found = find_zone(name)) z = *found;
    }
    if (!z) {
      try {
        z = loaded(date::current_zone());
      } catch (const std::exception&) {
        z = loaded(date::locate_zone("Etc/UTC"));
      }
    }
    return z;
  }();
  return zone;
}

}  // namespace selatan
