// Reading the export's name.
#include "konsumen/export_name.hpp"

#include <climits>
#include <string_view>

#include "platform/text/control.hpp"
#include "platform/text/utf8.hpp"

namespace selatan::konsumen {
namespace {

// The file's name is the export's name and ".xlsx": the file system takes names of NAME_MAX bytes at most.
constexpr std::string_view extension = ".xlsx";

bool acceptable(std::string_view name) {
  if (name.size() > NAME_MAX - extension.size()) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (!text::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (text::is_control(c)) return false;  // NUL among them, which would cut the path short
    if (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) return false;  // valid UTF-8: a tail follows
  }
  return true;
}

}  // namespace

api::Read<ExportName> ExportName::read(const web::Context& ctx) {
  const std::string& name = ctx.param(":filename");
  if (!acceptable(name)) return api::Refusal{api::Refusal::unusable_input, std::string(invalid_name_text)};
  return ExportName{name};
}

}  // namespace selatan::konsumen
