// Numbers as a cell's value text.
#include "platform/xlsx/decimal.hpp"

#include <charconv>

namespace selatan::xlsx {

void append_decimal(std::string& out, double value) {
  // Plain notation of the largest double has 309 digits, of the smallest 1074 after the point.
  char buf[1100];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, result.ptr);
}

void append_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

}  // namespace selatan::xlsx
