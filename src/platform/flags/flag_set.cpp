// Parsing and listing single-dash flags.
#include "platform/flags/flag_set.hpp"

namespace selatan::flags {
namespace {

// Registers flags, reads them from an argument list and lists them as usage text. The text and
// toggle methods fill flags_ first; parse then overwrites the values in those entries and leaves
// the arguments after the flags in rest_. A failure carries its message followed by the usage
// text.
bool parse_bool(std::string_view v, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return out = true, true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return out = false, true;
  return false;
}

std::string quoted(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

void FlagSet::text(std::string name, std::string fallback, std::string help) {
  // The fallback is stored twice because parse replaces the value while usage still shows the
  // default.
  flags_[std::move(name)] = Flag{false, fallback, std::move(help), fallback};
}

void FlagSet::toggle(std::string name, std::string help) {
  flags_[std::move(name)] = Flag{true, "false", std::move(help), "false"};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_switch) line += " string";
    // Only a one-letter switch, as in "  -v", is short enough to keep its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    if (!f.is_switch && !f.fallback.empty()) line += " (default " + quoted(f.fallback) + ")";
    out += line + "\n";
  }
  return out;
}

Result<FlagSet::Parsed> FlagSet::parse(const std::vector<std::string>& args) {
  auto fail = [&](const std::string& message) { return selatan::fail(message + "\n" + usage()); };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" counts as an ordinary argument and stays in rest_, unlike "--", which is dropped.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives a the value "b=c", and "-a=" an empty one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is registered, so a program can define its own "h".
      if (name == "help" || name == "h") return Parsed::help;
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_switch) {
      // A bare switch means true and takes no following argument: in "-v false", "false" ends the
      // flags.
      bool b = true;
      if (has_value && !parse_bool(value, b))
        return fail("invalid boolean value " + quoted(value) + " for -" + name + ": parse error");
      f.value = b ? "true" : "false";
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // Takes the next argument as it stands, even one starting with a dash.
      value = args[i++];
    }
    f.value = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Parsed::flags;
}

}  // namespace selatan::flags
