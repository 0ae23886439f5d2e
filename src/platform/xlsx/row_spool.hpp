// The sheet's rows past the memory window, deflated as they come into a file of their own beside the
// workbook's path, to be spliced into the worksheet part when the workbook is saved.
//
// The file gets a temporary name in the workbook's folder and loses it at once: it takes no room in the
// folder's listing, and the system frees it when it is closed, whatever way the writer ends. With a disk room,
// each write asks it first, and the spool gives its bytes back as they are copied into the workbook (where the
// file system can free a file's front: holes punched behind the copy) and when it is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"
#include "platform/xlsx/disk_room.hpp"
#include "platform/xlsx/deflate_stream.hpp"
#include "platform/xlsx/temporary_file.hpp"
#include "platform/xlsx/zip_writer.hpp"

namespace selatan::xlsx {

class RowSpool {
 public:
  RowSpool() = default;
  ~RowSpool();  // gives back to the room what the file still holds
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;

  // Creates the file beside path; room, when given, must outlive the spool. Error: "open <path>: <reason>".
  Result<void> open(const std::string& path, DiskRoom* room = nullptr);
  bool is_open() const { return stream_ != nullptr; }

  // Deflates the rows' XML into the file; the stream starts from an empty window. Throws WriteError.
  void add(std::string_view xml);

  // Ends the rows with a full flush and gives them as a run to splice, which frees the spool's front as it is
  // copied; nothing may be added after. Throws WriteError.
  DeflatedRun finish();

 private:
  // The file's bytes before `upto` are copied: their blocks are freed where the file system can, and given back.
  void copied(std::uint64_t upto);

  DiskRoom* room_ = nullptr;
  std::uint64_t freed_ = 0;  // bytes at the front of the file freed and given back
  TemporaryFile file_;
  std::unique_ptr<DeflateStream> stream_;
  DeflateStream::Sink to_file_;
  std::uint64_t length_ = 0;  // deflated bytes in the file
};

}  // namespace selatan::xlsx
