// The sheet's rows past the memory window, deflated into a file of their own.
#include "platform/xlsx/row_spool.hpp"

#include "platform/xlsx/file_io.hpp"

namespace selatan::xlsx {

Result<void> RowSpool::open(const std::string& path) {
  if (auto created = file_.create(path, ".rows"); !created) return created;
  file_.unlink();
  stream_ = std::make_unique<DeflateStream>();
  to_file_ = [this](const unsigned char* data, std::size_t n) {
    write_all(file_.fd(), data, n);
    length_ += n;
  };
  return {};
}

void RowSpool::add(std::string_view xml) { stream_->deflate(xml, DeflateStream::Flush::none, to_file_); }

DeflatedRun RowSpool::finish() {
  stream_->deflate({}, DeflateStream::Flush::full, to_file_);
  return DeflatedRun{file_.fd(), length_, stream_->crc(), stream_->size()};
}

}  // namespace selatan::xlsx
