// Finding and reading the configuration file; the run mode it settles with the environment.
#include "service/run_mode.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/settings/environment.hpp"
#include "platform/text/ascii_case.hpp"
#include "platform/text/trim.hpp"

namespace selatan::service {
namespace {

using text::trim;

// Settles the run mode from the environment and a configuration file. of_process() gathers the
// sources, and read_run_mode() finds the file, reads it and parses it in turn. A missing file is
// no error and yields a default RunMode, but one that cannot be read or parsed fails the call,
// even when the environment already names the mode.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

// A source given as empty text counts as not given.
bool given(const std::optional<std::string>& source) { return source && !source->empty(); }

// A given config_path takes the place of the working directory's file, and the executable's folder
// is tried second. Run mode "prod" looks for conf/prod.app.conf in both folders, with no fallback
// to app.conf.
std::optional<std::filesystem::path> find_file(const RunModeSources& sources) {
  const std::string name = given(sources.runmode) ? *sources.runmode + ".app.conf" : "app.conf";
  std::filesystem::path first = given(sources.config_path) ? std::filesystem::path(*sources.config_path)
                                                            : sources.working_dir / "conf" / name;
  if (file_exists(first)) return first;
  if (!sources.exe_dir.empty()) {
    auto beside = sources.exe_dir / "conf" / name;
    if (file_exists(beside)) return beside;
  }
  return std::nullopt;
}

Result<std::string> read_file(const std::filesystem::path& file) {
  const std::string failed = "cannot read the configuration file " + file.string();
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is caught
  // here with a clear reason.
  if (std::filesystem::is_directory(file, ec)) return fail(failed + ": it is a directory");
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(failed + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // Only the input stream is tested: an empty file sets the fail bit on the output stream, yet
  // counts as read and gives empty text.
  if (in.bad()) return fail(failed);
  return std::move(text).str();
}

// The value of RunMode before any section, empty when the file sets none; or why the text cannot be parsed.
Result<std::string> run_mode_of(std::string_view text, const std::filesystem::path& file) {
  // A UTF-8 byte order mark would otherwise become part of the first key or hide a leading "[" or
  // "#".
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string run_mode;
  bool in_section = false;
  for (std::size_t line_no = 1; !text.empty() || line_no == 1; ++line_no) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // The text moves past the line before any check, so each continue below still makes progress.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto unparsable = [&](std::string_view why) {
      return fail("cannot parse the configuration file " + file.string() + ": line " + std::to_string(line_no) +
                  ": " + std::string(why));
    };
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // A lone "[" is refused here as well, so the size minus 2 below cannot wrap.
      if (line.back() != ']') return unparsable("a section header lacks its closing \"]\"");
      if (trim(line.substr(1, line.size() - 2)).empty()) return unparsable("a section header has no name");
      in_section = true;
      continue;
    }
    // Only the first "=" splits the line: "a = b=c" gives key "a" and value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return unparsable("expected \"key = value\", \"[section]\" or a comment");
    const auto key = trim(line.substr(0, eq));
    if (key.empty()) return unparsable("a key is empty");
    auto value = trim(line.substr(eq + 1));
    // One pair of quotes is removed; the length test keeps a single quote mark from counting as
    // both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The last RunMode before any section wins. Lines inside sections are still checked for
    // syntax, but their values are ignored.
    if (!in_section && text::to_ascii_lower(key) == "runmode") run_mode = std::string(value);
  }
  return run_mode;
}

}  // namespace

RunModeSources RunModeSources::of_process() {
  RunModeSources s;
  std::error_code ec;
  s.working_dir = std::filesystem::current_path(ec);
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, exe_dir stays empty and find_file() skips that folder.
  if (!ec) s.exe_dir = exe.parent_path();
  s.runmode = settings::lookup("SELATAN_RUNMODE");
  s.config_path = settings::lookup("SELATAN_CONFIG_PATH");
  return s;
}

Result<RunMode> read_run_mode(const RunModeSources& sources) {
  RunMode mode;
  const auto file = find_file(sources);
  if (!file) return mode;
  mode.file = *file;
  Result<std::string> text = read_file(*file);
  if (!text) return text.failure();
  Result<std::string> from_file = run_mode_of(*text, *file);
  if (!from_file) return from_file.failure();
  // The environment outranks the file; if neither names a mode, the default name stays.
  if (given(sources.runmode)) mode.name = *sources.runmode;
  else if (!from_file->empty()) mode.name = *from_file;
  return mode;
}

}  // namespace selatan::service
