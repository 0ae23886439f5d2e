// Secret settings from the environment or from the file their _FILE setting names.
#include "platform/settings/secret.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/settings/environment.hpp"

namespace selatan::settings {
namespace {

// A secret is short; a longer file (or an endless one, such as /dev/zero) is not one.
constexpr std::size_t most_bytes = 64 * 1024;

// The whole file, or the system's reason it cannot be read.
Result<std::string> whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(strerror(errno)));
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(std::string(strerror(error)));
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > most_bytes) {
      ::close(fd);
      return fail("it holds more than 64 KiB");
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

std::string secret_file_value(std::string content) {
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

Result<std::optional<std::string>> secret(const std::string& name) {
  const std::string file_setting = name + "_FILE";
  const std::optional<std::string> value = lookup(name.c_str());
  const std::optional<std::string> path = lookup(file_setting.c_str());
  if (value && path)
    return fail("the settings " + name + " and " + file_setting + " are both set: give one of them");
  if (!path) return value;
  Result<std::string> content = whole_file(*path);
  if (!content)
    return fail("the setting " + file_setting + " names the file " + *path + ", which cannot be read: " +
                content.error());
  std::string read = secret_file_value(std::move(content).value());
  if (read.empty()) return fail("the setting " + file_setting + " names the file " + *path + ", which is empty");
  return std::optional<std::string>(std::move(read));
}

}  // namespace selatan::settings
