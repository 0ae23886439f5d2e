// A file written beside its final path and renamed over it once complete.
#include "platform/xlsx/replacing_file.hpp"

#include "platform/xlsx/file_failure.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace selatan::xlsx {

Result<void> ReplacingFile::open(const std::string& path) {
  // Counts bytes, so a path of 207 passes and one of 208 is refused before path_ changes.
  if (path.size() > max_path_bytes)
    return fail("file path length exceeds maximum limit " + std::to_string(max_path_bytes) + " characters");
  path_ = path;
  return file_.create(path, ".tmp");
}

Result<void> ReplacingFile::commit(DiskRoom* room) {
  // Sync and close both precede the rename, so a failure in either returns with the earlier file
  // at path_ untouched.
  if (::fsync(file_.fd()) != 0) return fail(file_failure("sync", path_, errno));
  if (int errnum = file_.close(); errnum != 0) return fail(file_failure("close", path_, errnum));
  auto rename = [this]() -> Result<void> {
    if (::rename(file_.name().c_str(), path_.c_str()) != 0) return fail(file_failure("open", path_, errno));
    // Reached only once the rename has succeeded; a failed one returns above, leaving the
    // temporary file to be dropped.
    file_.keep();
    return {};
  };
  return room ? room->place(rename) : rename();
}

}  // namespace selatan::xlsx
