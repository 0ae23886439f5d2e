// Parameters in text form.
#include "platform/orm/values.hpp"

namespace selatan::orm {

void detail::unsupported(unsigned type, std::string_view field) {
  throw Error("cannot read a column of type " + std::to_string(type) + " into a " + std::string(field) + " field");
}

Param to_param(int64_t v, const date::time_zone*) { return Param{std::to_string(v), oid::int8}; }

Param to_param(const std::string& v, const date::time_zone*) {
  // Text parameters end at the first NUL byte: refuse rather than store a cut value.
  if (v.find('\0') != std::string::npos) throw Error("invalid byte sequence for encoding \"UTF8\": 0x00");
  return Param{v};
}

Param to_param(const Time& v, const date::time_zone* zone) {
  if (v.is_zero()) return Param{};
  Result<std::string> text = rfc3339(Time::in_zone(v.utc, zone));
  if (!text) throw Error("time out of range: year outside of range [0,9999]");
  return Param{std::move(text).value()};
}

}  // namespace selatan::orm
