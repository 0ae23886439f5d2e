// A ZIP archive written front to back into an open file, entries deflated with zlib.
#include "platform/xlsx/zip_writer.hpp"

#include "platform/xlsx/file_io.hpp"

#include <cerrno>

namespace selatan::xlsx {

namespace {

// Size of the write buffer and of the pieces splice() copies; a block at least this long bypasses
// the buffer.
constexpr std::size_t buffer_size = 1 << 18;
constexpr std::uint16_t version_needed = 20;  // deflate
constexpr std::uint16_t method_deflate = 8;

// Lays out the lowest byte first whatever the host's byte order: 0x04034b50 becomes 50 4b 03 04.
void store32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// The sink captures this, so the writer must stay at one address.
ZipWriter::ZipWriter(int fd, std::time_t stamp, DiskRoom* room)
    : fd_(fd), room_(room), to_archive_([this](const unsigned char* data, std::size_t n) { put(data, n); }) {
  out_.reserve(buffer_size);
  std::tm local{};
  // DOS dates keep the year in seven bits counted from 1980, hence 1980 to 2107; other years fall
  // back to 1980-01-01 at midnight. Seconds are stored halved: 13:45:31 packs as 13 << 11 | 45 <<
  // 5 | 15 = 28079.
  if (localtime_r(&stamp, &local) && local.tm_year >= 80 && local.tm_year < 80 + 128) {
    dos_time_ = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    dos_date_ = static_cast<std::uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  } else {
    dos_date_ = 1 << 5 | 1;  // 1980-01-01
  }
}

std::uint32_t ZipWriter::checked(std::uint64_t v) const {
  // The largest 32-bit value is refused too, because ZIP reserves it to say that the real number
  // stands in a ZIP64 field.
  if (v >= 0xFFFFFFFFu) throw WriteError{EFBIG};
  return static_cast<std::uint32_t>(v);
}

void ZipWriter::put(const void* data, std::size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  written_ += n;
  // Buffered bytes go out before a large block is written directly, which keeps the archive in
  // order. With an empty buffer, a block of exactly buffer_size skips this flush and still takes
  // the direct path.
  if (out_.size() + n > buffer_size) flush();
  if (n >= buffer_size) {
    take_room(room_, n);
    write_all(fd_, p, n);
    return;
  }
  out_.insert(out_.end(), p, p + n);
}

void ZipWriter::put16(std::uint16_t v) {
  unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  put(b, 2);
}

void ZipWriter::put32(std::uint32_t v) {
  unsigned char b[4];
  store32(b, v);
  put(b, 4);
}

void ZipWriter::flush() {
  take_room(room_, out_.size());
  write_all(fd_, out_.data(), out_.size());
  out_.clear();
}

void ZipWriter::begin(std::string_view name) {
  entry_offset_ = written_;
  stream_.reset();
  // Starts from the CRC of no data, so that end() can combine the two parts even when nothing was
  // spliced.
  spliced_crc_ = stream_.crc();
  spliced_size_ = 0;
  // Local header; CRC and sizes are filled in by end().
  put32(0x04034b50);
  put16(version_needed);
  put16(0);  // flags
  put16(method_deflate);
  put16(dos_time_);
  put16(dos_date_);
  put32(0);
  put32(0);
  put32(0);
  put16(static_cast<std::uint16_t>(name.size()));
  put16(0);  // extra field length
  put(name.data(), name.size());
  entry_start_ = written_;
  entries_.push_back(Entry{std::string(name), 0, 0, 0, checked(entry_offset_)});
}

void ZipWriter::write(std::string_view data) { stream_.deflate(data, DeflateStream::Flush::none, to_archive_); }

void ZipWriter::splice(const DeflatedRun& run) {
  // The full flush ends the deflated data on a byte boundary without a last block, so the run's
  // blocks can follow directly.
  stream_.deflate({}, DeflateStream::Flush::full, to_archive_);
  // Extends the checksum over the data written since the last splice, then over the run, without
  // inflating it; each step needs the length of the part appended.
  spliced_crc_ = crc32_of_both(crc32_of_both(spliced_crc_, stream_.crc(), stream_.size()), run.crc, run.size);
  spliced_size_ += stream_.size() + run.size;
  // The pieces below bypass put(), so the buffer must be emptied first and written_ advanced by
  // hand.
  flush();
  std::vector<unsigned char> piece(buffer_size);
  // A run of 600000 bytes is copied as 262144, 262144 and 75712; an empty run copies nothing and
  // makes no call to copied.
  for (std::uint64_t at = 0; at < run.length;) {
    std::size_t n = run.length - at < piece.size() ? static_cast<std::size_t>(run.length - at) : piece.size();
    pread_all(run.fd, piece.data(), n, static_cast<off_t>(at));
    take_room(room_, n);
    write_all(fd_, piece.data(), n);
    written_ += n;
    at += n;
    // Called only once the piece is written, so the callee may give up the source bytes before
    // this position.
    if (run.copied) run.copied(at);
  }
  // Later data must not refer back across the run, nor be counted twice: the bytes before it are
  // already in spliced_crc_ and spliced_size_.
  stream_.reset();
}

void ZipWriter::end() {
  stream_.deflate({}, DeflateStream::Flush::finish, to_archive_);
  Entry& e = entries_.back();
  e.crc = crc32_of_both(spliced_crc_, stream_.crc(), stream_.size());
  e.size = checked(spliced_size_ + stream_.size());
  e.compressed = checked(written_ - entry_start_);
  // The local header may still be in the buffer; patched before this flush, its fields would be
  // overwritten by the zeros from begin().
  flush();
  unsigned char fields[12];
  store32(fields, e.crc);
  store32(fields + 4, e.compressed);
  store32(fields + 8, e.size);
  // The CRC field lies 14 bytes into the local header. pwrite leaves the file position at the end
  // for the next entry, and the file grows no longer, so no room is asked.
  pwrite_all(fd_, fields, sizeof fields, static_cast<off_t>(entry_offset_ + 14));
}

void ZipWriter::finish() {
  std::uint64_t directory = written_;
  for (const Entry& e : entries_) {
    put32(0x02014b50);
    put16(3 << 8 | version_needed);  // made by: Unix
    put16(version_needed);
    put16(0);
    put16(method_deflate);
    put16(dos_time_);
    put16(dos_date_);
    put32(e.crc);
    put32(e.compressed);
    put32(e.size);
    put16(static_cast<std::uint16_t>(e.name.size()));
    put16(0);  // extra
    put16(0);  // comment
    put16(0);  // disk
    put16(0);  // internal attributes
    put32(0100644u << 16);  // external attributes: a regular file, rw-r--r--
    put32(e.offset);
    put(e.name.data(), e.name.size());
  }
  // Measured before the end record is put, which is not part of the directory's size.
  std::uint64_t directory_size = written_ - directory;
  put32(0x06054b50);
  put16(0);
  put16(0);
  put16(static_cast<std::uint16_t>(entries_.size()));
  put16(static_cast<std::uint16_t>(entries_.size()));
  put32(checked(directory_size));
  put32(checked(directory));
  put16(0);  // comment
  flush();
}

}  // namespace selatan::xlsx
