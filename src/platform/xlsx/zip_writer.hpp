// A ZIP archive written front to back into an open file: deflated entries, CRC-32, central directory.
// The container of an XLSX package. Entries and the archive stay below 4 GiB (no ZIP64).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xlsx/deflate_stream.hpp"
#include "platform/xlsx/disk_room.hpp"
#include "platform/xlsx/file_io.hpp"

namespace selatan::xlsx {

// Deflated data made apart from the archive, to be spliced into an entry: the first length bytes of the file
// fd, raw deflate blocks that refer to nothing before them, end on a byte boundary and hold no last block (a
// stream of its own ended with DeflateStream::Flush::full), inflating to size bytes whose CRC-32 is crc.
struct DeflatedRun {
  int fd;
  std::uint64_t length;
  std::uint32_t crc;
  std::uint64_t size;
  // Told after each piece is copied how many of the run's bytes are copied so far; may be empty.
  std::function<void(std::uint64_t copied)> copied;
};

class ZipWriter {
 public:
  // fd: a regular file opened for writing, empty; stamp: the entries' modification time; room, when given,
  // is asked before every write that makes the file longer (and must outlive the writer).
  ZipWriter(int fd, std::time_t stamp, DiskRoom* room = nullptr);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One entry: begin, any number of writes and splices, end. Throw WriteError.
  void begin(std::string_view name);
  void write(std::string_view data);
  void end();
  void add(std::string_view name, std::string_view content) {
    begin(name);
    write(content);
    end();
  }

  // Puts the run's blocks into the open entry, copied in pieces: what the entry deflated so far is ended with a
  // full flush first, and what is written after starts a new window. Throws WriteError, also when the run's
  // file cannot be read.
  void splice(const DeflatedRun& run);

  // Writes the central directory; the archive is then complete. Throws WriteError.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint32_t offset;
  };

  void put(const void* data, std::size_t n);
  void put16(std::uint16_t v);
  void put32(std::uint32_t v);
  void flush();
  std::uint32_t checked(std::uint64_t v) const;

  int fd_;
  DiskRoom* room_;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
  DeflateStream stream_;
  DeflateStream::Sink to_archive_;
  std::vector<unsigned char> out_;
  std::uint64_t written_ = 0;  // bytes of the archive so far, buffered ones included
  std::vector<Entry> entries_;
  // The open entry.
  std::uint64_t entry_offset_ = 0;
  std::uint64_t entry_start_ = 0;  // archive position where its data begins
  // What the entry held before its last splice, the splice included; stream_ counts what came after.
  std::uint32_t spliced_crc_ = 0;
  std::uint64_t spliced_size_ = 0;
};

}  // namespace selatan::xlsx
