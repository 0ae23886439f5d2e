// Zones from the host's zone database.
#include "platform/time/time.hpp"

#include <cstdlib>

namespace selatan {

const date::time_zone* find_zone(std::string_view name, std::string* error) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    if (error) *error = "unknown time zone " + std::string(name);
    return nullptr;
  }
}

const date::time_zone* local_zone() {
  static const date::time_zone* zone = [] {
    const date::time_zone* z = nullptr;
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name = tz;
      if (name.front() == ':') name.remove_prefix(1);
      z = find_zone(name);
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
