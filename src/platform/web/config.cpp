// Finding, reading and parsing the configuration file; the run mode.
#include "platform/web/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/text/ascii_case.hpp"
#include "platform/text/trim.hpp"

namespace selatan::web {
namespace {

using text::trim;

// Settles the configuration in a chain: ConfigSources captures the process's directories and
// variables, find_config_file picks one existing file, read_file loads its bytes and parse_config
// turns them into a flat map. load_config runs the last three and then derives the run mode, since
// the file may supply it. Keys are lower-cased both when stored and when looked up, which is what
// makes lookups ignore ASCII case. Finding no file yields the defaults, while a directory, an
// unopenable file or a malformed line throws ConfigError.
std::string lower(std::string_view s) { return text::to_ascii_lower(s); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool file_exists(const std::filesystem::path& p) {
  // With an error_code, a path that cannot be examined counts as absent and the search moves on
  // instead of throwing.
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

std::string read_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    throw ConfigError("cannot read the configuration file " + file.string() + ": it is a directory");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw ConfigError("cannot read the configuration file " + file.string() + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ConfigError("cannot read the configuration file " + file.string());
  return text.str();
}

}  // namespace

std::string_view Config::get(std::string_view key) const {
  // The returned view points into the map entry, so it must not outlive it. A key stored with an
  // empty value looks the same as an absent one.
  auto it = values.find(lower(key));
  return it == values.end() ? std::string_view{} : std::string_view(it->second);
}

ConfigSources ConfigSources::of_process() {
  ConfigSources s;
  std::error_code ec;
  s.working_dir = std::filesystem::current_path(ec);
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // read_symlink sets ec afresh, so a failure of current_path does not count here. If the link
  // cannot be read, exe_dir stays empty and find_config_file skips its second candidate.
  if (!ec) s.exe_dir = exe.parent_path();
  s.runmode = env("SELATAN_RUNMODE");
  s.config_path = env("SELATAN_CONFIG_PATH");
  return s;
}

std::optional<std::filesystem::path> find_config_file(const ConfigSources& sources) {
  const bool runmode_set = sources.runmode && !sources.runmode->empty();
  const std::string name = runmode_set ? *sources.runmode + ".app.conf" : "app.conf";
  // An explicit path replaces only this first candidate: when it does not exist, the file beside
  // the executable is still tried.
  std::filesystem::path first = sources.config_path && !sources.config_path->empty()
                                    ? std::filesystem::path(*sources.config_path)
                                    : sources.working_dir / "conf" / name;
  if (file_exists(first)) return first;
  if (!sources.exe_dir.empty()) {
    auto beside = sources.exe_dir / "conf" / name;
    if (file_exists(beside)) return beside;
  }
  return std::nullopt;
}

Config load_config(const ConfigSources& sources) {
  Config config;
  auto file = find_config_file(sources);
  if (!file) return config;
  config.file = *file;
  config.values = parse_config(read_file(*file), file->string());
  if (sources.runmode && !sources.runmode->empty()) {
    config.run_mode = *sources.runmode;
  } else if (auto mode = config.get("RunMode"); !mode.empty()) {
    config.run_mode = std::string(mode);
  }
  return config;
}

std::map<std::string, std::string, std::less<>> parse_config(std::string_view text, std::string_view file_name) {
  std::map<std::string, std::string, std::less<>> values;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section;
  std::size_t line_no = 0;
  auto fail = [&](std::string_view why) {
    throw ConfigError("cannot parse the configuration file " + std::string(file_name) + ": line " +
                      std::to_string(line_no) + ": " + std::string(why));
  };
  while (!text.empty() || line_no == 0) {
    ++line_no;
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // A lone "[" fails here, so the substr below always has two brackets to strip.
      if (line.back() != ']') fail("a section header lacks its closing \"]\"");
      auto name = trim(line.substr(1, line.size() - 2));
      if (name.empty()) fail("a section header has no name");
      section = lower(name);
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) fail("expected \"key = value\", \"[section]\" or a comment");
    auto key = trim(line.substr(0, eq));
    if (key.empty()) fail("a key is empty");
    auto value = trim(line.substr(eq + 1));
    // The size test keeps a lone quote as it is. Only one outer pair goes, after trimming, so
    // blanks inside the quotes survive.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    values[section.empty() ? lower(key) : section + "::" + lower(key)] = std::string(value);
  }
  return values;
}

}  // namespace selatan::web
