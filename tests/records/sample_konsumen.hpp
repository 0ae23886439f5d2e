// A consumer with the fields every write needs (an email and a birth date), for the record tests.
#pragma once

#include <string>

#include "konsumen/records.hpp"
#include "platform/time/time.hpp"

namespace selatan::tests {

inline konsumen::Konsumens sample_konsumen(std::string email) {
  konsumen::Konsumens k;
  k.Konsumen.Email = std::move(email);
  k.Date_birth = *parse_date("1990-05-17");
  return k;
}

}  // namespace selatan::tests
