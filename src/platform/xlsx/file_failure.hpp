// The texts of failed file operations, "<operation> <path>: <reason>", as the workbook's callers see them.
#pragma once

#include <string>

namespace selatan::xlsx {

// The system's text for an error number, starting in lower case ("no such file or directory").
std::string system_reason(int errnum);

// "<operation> <path>: <reason>", e.g. "open /srv/excel/x.xlsx: no such file or directory".
std::string file_failure(const char* operation, const std::string& path, int errnum);

}  // namespace selatan::xlsx
