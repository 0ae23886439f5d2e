// A ZIP archive written front to back into an open file: deflated entries, CRC-32, central directory.
// The container of an XLSX package. Entries and the archive stay below 4 GiB (no ZIP64).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct z_stream_s;  // zlib's stream, kept out of this header

namespace selatan::xlsx {

// A write to the file failed; errnum is the system's error number (EFBIG when the archive outgrows ZIP).
struct ZipWriteError {
  int errnum;
};

class ZipWriter {
 public:
  // fd: a regular file opened for writing, empty; stamp: the entries' modification time.
  ZipWriter(int fd, std::time_t stamp);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One entry: begin, any number of writes, end. Throw ZipWriteError.
  void begin(std::string_view name);
  void write(std::string_view data);
  void end();
  void add(std::string_view name, std::string_view content) {
    begin(name);
    write(content);
    end();
  }

  // Writes the central directory; the archive is then complete. Throws ZipWriteError.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint32_t offset;
  };

  void deflate_input(bool last);
  void put(const void* data, std::size_t n);
  void put16(std::uint16_t v);
  void put32(std::uint32_t v);
  void flush();
  std::uint32_t checked(std::uint64_t v) const;

  int fd_;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
  z_stream_s* stream_;
  std::vector<unsigned char> out_;
  std::vector<unsigned char> deflated_;
  std::uint64_t written_ = 0;  // bytes of the archive so far, buffered ones included
  std::vector<Entry> entries_;
  // The open entry.
  std::uint64_t entry_offset_ = 0;
  std::uint64_t entry_size_ = 0;
  std::uint64_t entry_start_ = 0;  // archive position where its data begins
  std::uint32_t entry_crc_ = 0;
};

}  // namespace selatan::xlsx
