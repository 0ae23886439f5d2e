// A workbook package written whole into its file and put in place.
#include "platform/xlsx/package_file.hpp"

#include "platform/xlsx/file_failure.hpp"
#include "platform/xlsx/file_io.hpp"
#include "platform/xlsx/package_parts.hpp"
#include "platform/xlsx/replacing_file.hpp"
#include "platform/xlsx/zip_writer.hpp"

namespace selatan::xlsx {

Result<void> write_package(ReplacingFile& file, std::time_t stamp,
                           const std::function<void(ZipWriter&)>& cell_parts, DiskRoom* room) {
  try {
    ZipWriter zip(file.fd(), stamp, room);
    write_fixed_parts(zip, stamp);
    cell_parts(zip);
    zip.finish();
  } catch (const WriteError& e) {
    return fail(file_failure("write", file.path(), e.errnum));
  }
  return file.commit(room);
}

}  // namespace selatan::xlsx
