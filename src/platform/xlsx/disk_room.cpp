// Asking a workbook's disk room for the bytes of a write.
#include "platform/xlsx/disk_room.hpp"

#include <cerrno>

#include "platform/xlsx/file_io.hpp"

namespace selatan::xlsx {

void take_room(DiskRoom* room, std::size_t bytes) {
  if (room && bytes > 0 && !room->take(bytes)) throw WriteError{ENOSPC};
}

}  // namespace selatan::xlsx
