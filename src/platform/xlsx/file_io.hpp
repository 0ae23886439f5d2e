// Whole reads and writes of a file, retried when interrupted or short: the archive's and the row spool's.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace selatan::xlsx {

// A read or write of the file failed; errnum is the system's error number (EFBIG when the archive outgrows
// ZIP, EIO when a file is shorter than its reader was told).
struct WriteError {
  int errnum;
};

// Each throws WriteError.
void write_all(int fd, const void* data, std::size_t n);
void pwrite_all(int fd, const void* data, std::size_t n, off_t at);
void pread_all(int fd, void* data, std::size_t n, off_t at);

}  // namespace selatan::xlsx
