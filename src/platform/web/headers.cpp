// Ordered, case-insensitive header fields.
#include "platform/web/headers.hpp"

#include <algorithm>

#include "platform/text/ascii_case.hpp"

namespace selatan::web {
namespace {

using text::ascii_iequals;

}  // namespace

// The returned view points into the stored field, so it must not be used after that field is
// changed or removed. An absent name and a present but empty value look the same here; contains()
// tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (ascii_iequals(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii_iequals(f.name, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii_iequals(f.name, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  first->value.assign(value);
  // The search starts one past the kept field, which would otherwise match and be removed too.
  // With fields A, B, a, setting "a" leaves A with the new value, then B: the name keeps its first
  // spelling.
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return ascii_iequals(f.name, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii_iequals(f.name, name); }),
                fields_.end());
}

}  // namespace selatan::web
