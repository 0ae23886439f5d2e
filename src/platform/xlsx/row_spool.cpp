// The sheet's rows past the memory window, deflated into a file of their own.
#include "platform/xlsx/row_spool.hpp"

#include "platform/xlsx/file_io.hpp"

#include <fcntl.h>

namespace selatan::xlsx {

namespace {

// Holes are punched in whole blocks of this many bytes.
constexpr std::uint64_t punch_unit = 4096;

}  // namespace

RowSpool::~RowSpool() {
  if (room_ && length_ > freed_) room_->give(length_ - freed_);
}

Result<void> RowSpool::open(const std::string& path, DiskRoom* room) {
  if (auto created = file_.create(path, ".rows"); !created) return created;
  file_.unlink();
  room_ = room;
  stream_ = std::make_unique<DeflateStream>();
  to_file_ = [this](const unsigned char* data, std::size_t n) {
    take_room(room_, n);
    write_all(file_.fd(), data, n);
    length_ += n;
  };
  return {};
}

void RowSpool::add(std::string_view xml) { stream_->deflate(xml, DeflateStream::Flush::none, to_file_); }

DeflatedRun RowSpool::finish() {
  stream_->deflate({}, DeflateStream::Flush::full, to_file_);
  DeflatedRun run{file_.fd(), length_, stream_->crc(), stream_->size()};
  if (room_) run.copied = [this](std::uint64_t upto) { copied(upto); };
  return run;
}

void RowSpool::copied(std::uint64_t upto) {
  const std::uint64_t end = upto / punch_unit * punch_unit;
  if (end <= freed_) return;
  if (::fallocate(file_.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(freed_),
                  static_cast<off_t>(end - freed_)) != 0)
    return;  // a file system that cannot: the bytes go when the spool is closed
  room_->give(end - freed_);
  freed_ = end;
}

}  // namespace selatan::xlsx
