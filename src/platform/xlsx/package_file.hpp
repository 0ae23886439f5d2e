// A workbook package written whole into its file and put in place.
#pragma once

#include <ctime>
#include <functional>

#include "platform/result/result.hpp"

namespace selatan::xlsx {

class DiskRoom;
class ReplacingFile;
class ZipWriter;

// Writes the fixed parts (package_parts) stamped with the time, then the parts cell_parts writes, then the
// archive's directory, and commits the file. Errors: "write <path>: <reason>" when a write fails (cell_parts
// throws WriteError), and those of ReplacingFile::commit.
// With a room, every write asks it first and the file is put in place through it.
Result<void> write_package(ReplacingFile& file, std::time_t stamp,
                           const std::function<void(ZipWriter&)>& cell_parts, DiskRoom* room = nullptr);

}  // namespace selatan::xlsx
