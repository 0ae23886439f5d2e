// Numbers as a cell's value text.
#pragma once

#include <cstdint>
#include <string>

namespace selatan::xlsx {

// The shortest decimal that reads back as the same double, in plain notation (33010.291666666664, 61,
// 0.5, 100000000000000000000), never with an exponent. The value must be finite.
void append_decimal(std::string& out, double value);

// The integer's exact decimal digits.
void append_integer(std::string& out, std::int64_t value);

}  // namespace selatan::xlsx
