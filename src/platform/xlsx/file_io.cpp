// Whole reads and writes of a file, retried when interrupted or short.
#include "platform/xlsx/file_io.hpp"

#include <cerrno>
#include <unistd.h>

namespace selatan::xlsx {

// Each function loops until all n bytes are transferred, advancing by what the system call
// reports, repeating a call interrupted by a signal and throwing errno otherwise.
void write_all(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw WriteError{errno};
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

void pwrite_all(int fd, const void* data, std::size_t n, off_t at) {
  auto p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t k = ::pwrite(fd, p, n, at);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw WriteError{errno};
    }
    p += k;
    // pwrite does not move the descriptor's own offset, so the position is advanced here together
    // with p.
    at += k;
    n -= static_cast<std::size_t>(k);
  }
}

void pread_all(int fd, void* data, std::size_t n, off_t at) {
  auto p = static_cast<unsigned char*>(data);
  while (n > 0) {
    ssize_t k = ::pread(fd, p, n, at);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw WriteError{errno};
    }
    // End of file before n bytes: a zero count makes no progress, so looping on would never end.
    if (k == 0) throw WriteError{EIO};
    p += k;
    at += k;
    n -= static_cast<std::size_t>(k);
  }
}

}  // namespace selatan::xlsx
