// Single-dash command-line flags: -name or --name, -name=value or -name value for text flags, -name alone or
// -name=true/false for switches; parsing ends at the first non-flag or after "--". Errors and the flag list are
// written in the usual form ("flag provided but not defined: -x", "Usage of <set>:" and one entry per flag).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace selatan::flags {

class FlagSet {
 public:
  // What the arguments asked for: their flags were read, or the flag list was asked for with -h or -help.
  enum class Parsed { flags, help };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void text(std::string name, std::string fallback, std::string help);
  void toggle(std::string name, std::string help);

  // Parses the arguments. A flag that is not defined or cannot be read fails with its message, a line end and
  // the flag list.
  Result<Parsed> parse(const std::vector<std::string>& args);

  const std::string& text_value(const std::string& name) const { return flags_.at(name).value; }
  bool toggle_value(const std::string& name) const { return flags_.at(name).value == "true"; }
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <name>:" and the flags in alphabetical order.
  std::string usage() const;

 private:
  struct Flag {
    bool is_switch;
    std::string fallback;
    std::string help;
    std::string value;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the flag list shows them
  std::vector<std::string> rest_;
};

}  // namespace selatan::flags
