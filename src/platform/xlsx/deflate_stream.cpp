// A raw deflate stream at the archive's level and strategy.
#include "platform/xlsx/deflate_stream.hpp"

#include <zlib.h>

#include <new>

namespace selatan::xlsx {

namespace {

constexpr std::size_t output_size = 1 << 18;
// Level 1 deflates a sheet several times faster than the default level; sheet XML compresses well at any.
constexpr int deflate_level = 1;

}  // namespace

DeflateStream::DeflateStream() : stream_(new z_stream{}) {
  output_.resize(output_size);
  if (deflateInit2(stream_, deflate_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete stream_;
    throw std::bad_alloc();
  }
  crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

DeflateStream::~DeflateStream() {
  deflateEnd(stream_);
  delete stream_;
}

void DeflateStream::reset() {
  deflateReset(stream_);
  crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  size_ = 0;
}

void DeflateStream::deflate(std::string_view data, Flush flush, const Sink& out) {
  z_stream& z = *stream_;
  const int mode = flush == Flush::none ? Z_NO_FLUSH : flush == Flush::full ? Z_FULL_FLUSH : Z_FINISH;
  do {
    // zlib counts in 32 bits.
    std::size_t n = data.size() < (1u << 30) ? data.size() : (1u << 30);
    auto bytes = reinterpret_cast<const Bytef*>(data.data());
    if (n > 0) crc_ = static_cast<std::uint32_t>(crc32(crc_, bytes, static_cast<uInt>(n)));  // no buffer: 0
    size_ += n;
    data.remove_prefix(n);
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(n);
    // The flush applies once the last of the data is in.
    const int now = data.empty() ? mode : Z_NO_FLUSH;
    int status;
    do {
      z.next_out = output_.data();
      z.avail_out = static_cast<uInt>(output_.size());
      status = ::deflate(&z, now);
      if (std::size_t made = output_.size() - z.avail_out; made > 0) out(output_.data(), made);
    } while (z.avail_out == 0 || (now == Z_FINISH && status != Z_STREAM_END));
  } while (!data.empty());
}

std::uint32_t crc32_of_both(std::uint32_t a, std::uint32_t b, std::uint64_t b_length) {
  return static_cast<std::uint32_t>(crc32_combine(a, b, static_cast<z_off_t>(b_length)));
}

}  // namespace selatan::xlsx
