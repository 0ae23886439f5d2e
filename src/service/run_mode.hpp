// The run mode ("prod" sends compact JSON, anything else indented) and the optional configuration file that
// settles it.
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
//   - "[name]": a section header; the keys below it are not the run mode's;
//   - "key = value": split at the first "="; the key must not be empty; a value wrapped in double quotes loses
//     them; a later key of the same name replaces an earlier one.
// The run mode is the key RunMode (any ASCII letter case) before any section; other keys are read and ignored.
// Any other line makes the file unparsable, which ends the start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result/result.hpp"

namespace selatan::service {

// Where the run mode comes from: the process's working directory, the executable's directory and the two
// environment variables.
struct RunModeSources {
  std::filesystem::path working_dir;
  std::filesystem::path exe_dir;
  std::optional<std::string> runmode;      // SELATAN_RUNMODE
  std::optional<std::string> config_path;  // SELATAN_CONFIG_PATH

  static RunModeSources of_process();
};

struct RunMode {
  std::string name = "prod";
  std::filesystem::path file;  // the configuration file that was read; empty when none was found
};

// Finds and reads the configuration file and settles the run mode. Fails with "cannot read the configuration
// file <path>…" or "cannot parse the configuration file <path>: line <n>: <why>".
Result<RunMode> read_run_mode(const RunModeSources& sources);

}  // namespace selatan::service
