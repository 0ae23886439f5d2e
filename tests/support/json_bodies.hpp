// Request bodies for the tests of the checks: a JSON object from its members in order, and a complete body with
// some members replaced, added or left out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/decode.hpp"

namespace selatan::tests {

using Members = std::vector<std::pair<std::string, std::string>>;  // key, JSON value text, in body order

inline std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + "}";
}

inline const std::string absent = "<absent>";

// A body built from a complete one: a replaced member keeps its place, a new key is added at the end, a member
// given the value absent is left out.
inline std::string body(const Members& full, const Members& changes) {
  Members out = full;
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& member : out)
      if (member.first == key) member.second = value, found = true;
    if (!found) out.emplace_back(key, value);
  }
  std::erase_if(out, [](const auto& m) { return m.second == absent; });
  return object(out);
}

struct CheckCase {
  std::string body;
  std::string result;
};

// The text of the check's refusal of the body, decoded as the service decodes it; empty when it passes.
template <class Body>
std::string check_result(std::string_view body) {
  Body decoded;
  json::decode(body, decoded);
  const Result<void> checked = check(decoded);
  return checked ? std::string() : checked.error();
}

}  // namespace selatan::tests
