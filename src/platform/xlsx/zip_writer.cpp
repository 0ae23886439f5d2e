// A ZIP archive written front to back into an open file, entries deflated with zlib.
#include "platform/xlsx/zip_writer.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace selatan::xlsx {

namespace {

constexpr std::size_t buffer_size = 1 << 18;
// Level 1 deflates a sheet several times faster than the default level; sheet XML compresses well at any.
constexpr int deflate_level = 1;
constexpr std::uint16_t version_needed = 20;  // deflate
constexpr std::uint16_t method_deflate = 8;

void write_all(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, data, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw ZipWriteError{errno};
    }
    data += k;
    n -= static_cast<std::size_t>(k);
  }
}

void pwrite_all(int fd, const unsigned char* data, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t k = ::pwrite(fd, data, n, at);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw ZipWriteError{errno};
    }
    data += k;
    at += k;
    n -= static_cast<std::size_t>(k);
  }
}

void store32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

ZipWriter::ZipWriter(int fd, std::time_t stamp) : fd_(fd), stream_(new z_stream{}) {
  out_.reserve(buffer_size);
  deflated_.resize(buffer_size);
  std::tm local{};
  if (localtime_r(&stamp, &local) && local.tm_year >= 80 && local.tm_year < 80 + 128) {
    dos_time_ = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    dos_date_ = static_cast<std::uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  } else {
    dos_date_ = 1 << 5 | 1;  // 1980-01-01
  }
  if (deflateInit2(stream_, deflate_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete stream_;
    throw std::bad_alloc();
  }
}

ZipWriter::~ZipWriter() {
  deflateEnd(stream_);
  delete stream_;
}

std::uint32_t ZipWriter::checked(std::uint64_t v) const {
  if (v >= 0xFFFFFFFFu) throw ZipWriteError{EFBIG};
  return static_cast<std::uint32_t>(v);
}

void ZipWriter::put(const void* data, std::size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  written_ += n;
  if (out_.size() + n > buffer_size) flush();
  if (n >= buffer_size) {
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
  write_all(fd_, out_.data(), out_.size());
  out_.clear();
}

void ZipWriter::begin(std::string_view name) {
  entry_offset_ = written_;
  entry_size_ = 0;
  entry_crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  deflateReset(stream_);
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

void ZipWriter::deflate_input(bool last) {
  z_stream& z = *stream_;
  int status;
  do {
    z.next_out = deflated_.data();
    z.avail_out = static_cast<uInt>(deflated_.size());
    status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    put(deflated_.data(), deflated_.size() - z.avail_out);
  } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
}

void ZipWriter::write(std::string_view data) {
  z_stream& z = *stream_;
  while (!data.empty()) {
    // zlib counts in 32 bits.
    std::size_t n = data.size() < (1u << 30) ? data.size() : (1u << 30);
    auto bytes = reinterpret_cast<const Bytef*>(data.data());
    entry_crc_ = static_cast<std::uint32_t>(crc32(entry_crc_, bytes, static_cast<uInt>(n)));
    entry_size_ += n;
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(n);
    deflate_input(false);
    data.remove_prefix(n);
  }
}

void ZipWriter::end() {
  deflate_input(true);
  Entry& e = entries_.back();
  e.crc = entry_crc_;
  e.size = checked(entry_size_);
  e.compressed = checked(written_ - entry_start_);
  flush();
  unsigned char fields[12];
  store32(fields, e.crc);
  store32(fields + 4, e.compressed);
  store32(fields + 8, e.size);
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
