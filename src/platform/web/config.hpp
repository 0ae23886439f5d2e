// The web layer's optional configuration file and its run mode.
//
// Where: the file name is "app.conf", or "<SELATAN_RUNMODE>.app.conf" when SELATAN_RUNMODE is set. It is looked
// for at "conf/<name>" under the working directory, or instead at the file that SELATAN_CONFIG_PATH names (a path
// to the file itself, used as given); then at "conf/<name>" beside the executable (/proc/self/exe). A variable
// set to empty text counts as not set.
//
// Run mode: where a file is found, SELATAN_RUNMODE when set, else the file's RunMode when not empty, else "prod".
// Where no file is found, "prod" whatever the environment says.
//
// Syntax: UTF-8 text (a leading byte-order mark is skipped), one item per line, blanks around items ignored:
//   - an empty line, or a comment line starting with "#" or ";";
//   - "[name]": the keys below it belong to that section and are stored as "name::key";
//   - "key = value": split at the first "="; the key must not be empty; a value wrapped in double quotes loses
//     them; a later key of the same name replaces an earlier one.
// Keys and section names are matched without regard to ASCII letter case; the run mode is the key RunMode
// before any section. Any other line makes the file unparsable, which is a start-up error.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace selatan::web {

// A configuration file that was found but cannot be read or parsed; the text names the file and the line.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Config {
  std::string run_mode = "prod";
  std::filesystem::path file;  // the file that was read; empty when none was found
  std::map<std::string, std::string, std::less<>> values;  // lower-case keys, "section::key" inside sections

  // A value by key (any letter case); empty text when absent.
  std::string_view get(std::string_view key) const;
};

// Where the configuration comes from: the process's working directory, the executable's directory and the
// two environment variables.
struct ConfigSources {
  std::filesystem::path working_dir;
  std::filesystem::path exe_dir;
  std::optional<std::string> runmode;      // SELATAN_RUNMODE
  std::optional<std::string> config_path;  // SELATAN_CONFIG_PATH

  static ConfigSources of_process();
};

// The file that would be read; nothing when none exists.
std::optional<std::filesystem::path> find_config_file(const ConfigSources& sources);

// Finds, reads and parses the file and settles the run mode; throws ConfigError.
Config load_config(const ConfigSources& sources = ConfigSources::of_process());

// The key/value pairs of a file's text; throws ConfigError naming `file_name` and the line.
std::map<std::string, std::string, std::less<>> parse_config(std::string_view text, std::string_view file_name);

}  // namespace selatan::web
