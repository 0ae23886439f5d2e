// A raw deflate stream (no zlib or gzip wrapper) at the level and strategy of the archive's entries,
// counting the CRC-32 and length of what it takes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

struct z_stream_s;  // zlib's stream, kept out of this header

namespace selatan::xlsx {

class DeflateStream {
 public:
  // How deflate() ends what it has taken in so far.
  enum class Flush {
    none,    // output may hold back data until more comes
    full,    // all output made, ending on a byte boundary with an empty window: a later part refers to nothing
             // before it, and deflated data of another stream may follow; not the last block
    finish,  // all output made, the last block closing the stream
  };

  // Output is handed on as it is made, each piece valid only during the call.
  using Sink = std::function<void(const unsigned char* data, std::size_t n)>;

  DeflateStream();  // throws std::bad_alloc
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // Starts a new stream: empty window, CRC-32 and length from zero.
  void reset();

  // Deflates data, handing the output to out (which may throw; the stream is then only fit to be reset).
  void deflate(std::string_view data, Flush flush, const Sink& out);

  // CRC-32 and length of the data taken in since the last reset.
  std::uint32_t crc() const { return crc_; }
  std::uint64_t size() const { return size_; }

 private:
  z_stream_s* stream_;
  std::vector<unsigned char> output_;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
};

// The CRC-32 of a followed by b, from their CRCs and b's length.
std::uint32_t crc32_of_both(std::uint32_t a, std::uint32_t b, std::uint64_t b_length);

}  // namespace selatan::xlsx
