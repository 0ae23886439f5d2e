// Test helpers: temporary folders and saved workbooks read back.
#include "saved_workbook.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>

namespace selatan::xlsx::testing {

namespace fs = std::filesystem;

namespace {

// Runs a shell command and returns its standard output; records a failure when it exits with an error.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buf[1 << 16];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // The output is read to its end first, so the child cannot block on a full pipe while pclose
  // waits for it. A child ended by a signal has no exit status, hence the WIFEXITED test. On
  // failure the caller still gets whatever was printed.
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
  return output;
}

// Inside single quotes the shell leaves all but the quote itself alone, so a quote closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

TempFolder::TempFolder() {
  // mkdtemp replaces the six X in place, so it needs a writable string, which afterwards holds the
  // real path.
  std::string pattern = (fs::temp_directory_path() / "selatan-xlsx-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> open_files_in(const std::string& folder) {
  std::vector<std::string> targets;
  std::error_code ignored;
  // Each entry is a symbolic link to what the descriptor has open. Pipes, sockets and links that
  // cannot be read give targets without the folder prefix and drop out; the added slash keeps
  // /tmp/x from matching /tmp/xy/a.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ignored)) {
    std::string target = fs::read_symlink(fd.path(), ignored).string();
    if (target.starts_with(folder + "/")) targets.push_back(target);
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::string unzip_test(const std::string& workbook) { return run("unzip -t " + shell_quoted(workbook)); }

std::string xml_part(const std::string& workbook, const std::string& part) {
  return run("unzip -p " + shell_quoted(workbook) + " " + shell_quoted(part));
}

std::vector<std::string> part_names(const std::string& workbook) {
  std::istringstream lines(run("unzip -Z1 " + shell_quoted(workbook)));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

ReadWorkbook read_with_spreadsheet_reader(const std::string& workbook) {
  std::string script = std::string(SELATAN_SOURCE_DIR) + "/tests/platform/xlsx/read_workbook.py";
  // The command changes to / first, so the workbook path must be absolute.
  std::string json = run("cd / && /usr/bin/python3 " + shell_quoted(script) + " " + shell_quoted(workbook));
  ReadWorkbook result;
  rapidjson::Document doc;
  // Full precision makes the parsed doubles correctly rounded, since callers compare them with ==.
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    ADD_FAILURE() << "openpyxl gave no reading: " << json.substr(0, 500);
    return result;
  }
  for (const auto& name : doc["sheets"].GetArray())
    result.sheets.emplace_back(name.GetString(), name.GetStringLength());
  for (const auto& member : doc["cells"].GetObject()) {
    ReadCell cell;
    const auto& v = member.value;
    cell.type = v["type"].GetString();
    cell.format = v["format"].GetString();
    cell.is_date = v["is_date"].GetBool();
    const auto& value = v["value"];
    // A value that is neither string nor number leaves text empty and number 0, so type is what
    // tells it from a real empty text or zero.
    if (value.IsString())
      cell.text.assign(value.GetString(), value.GetStringLength());
    else if (value.IsNumber())
      cell.number = value.GetDouble();
    result.cells[member.name.GetString()] = cell;
  }
  return result;
}

}  // namespace selatan::xlsx::testing
