// The texts of failed file operations.
#include "platform/xlsx/file_failure.hpp"

#include <cstring>

namespace selatan::xlsx {

std::string system_reason(int errnum) {
  const char* text = strerrordesc_np(errnum);  // untranslated, whatever the locale
  if (!text) return "errno " + std::to_string(errnum);
  std::string reason = text;
  // "No such file or directory" -> "no such file or directory"; an acronym ("RFS specific error") stays.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

std::string file_failure(const char* operation, const std::string& path, int errnum) {
  return std::string(operation) + " " + path + ": " + system_reason(errnum);
}

}  // namespace selatan::xlsx
