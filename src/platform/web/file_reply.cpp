// Reading the file of a file reply.
#include "platform/web/file_reply.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace selatan::web {

// Opens a file and notes its size once, then hands out its bytes through successive reads on the
// same descriptor, reporting each failure with the caller's text.
Result<std::shared_ptr<FileReader>> FileReader::open(const std::string& path, const std::string& failure_text,
                                                     std::shared_ptr<const void> keep) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(failure_text);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(failure_text);
  }
  return std::shared_ptr<FileReader>(
      new FileReader(fd, static_cast<std::size_t>(st.st_size), failure_text, std::move(keep)));
}

FileReader::~FileReader() { ::close(fd_); }

Result<void> FileReader::read(std::string& out, std::size_t most) {
  const std::size_t from = out.size();
  out.resize(from + most);
  ssize_t n;
  do {
    n = ::read(fd_, out.data() + from, most);
  } while (n < 0 && errno == EINTR);
  // Cuts the buffer back to what arrived: with from 10, most 100 and n 30 it ends at 40 bytes; at
  // the end of the file or on an error it returns to 10.
  out.resize(from + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n < 0) return fail(failure_text_);
  return {};
}

}  // namespace selatan::web
