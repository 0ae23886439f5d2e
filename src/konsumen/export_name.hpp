// The name an export is saved under, from the ":filename" path segment. A name that could leave the export folder
// or cut the path short is refused, and so is one that is not text a listing shows as it is: invalid UTF-8, or a
// control character (C0, DEL, or C1 as U+0080 to U+009F), which would put a line break or a terminal escape into
// file names on disk, and so is one too long for the file system (a file name "<name>.xlsx" past NAME_MAX, 255
// bytes). The refusal is "Invalid file name".
#pragma once

#include <string>
#include <string_view>

#include "api/refusal.hpp"
#include "platform/web/context.hpp"

namespace selatan::konsumen {

inline constexpr std::string_view invalid_name_text = "Invalid file name";

struct ExportName {
  std::string text;

  static api::Read<ExportName> read(const web::Context& ctx);
};

}  // namespace selatan::konsumen
