// The body of a consumer write as decoded: the consumer's data and the birth date as the client wrote it.
#pragma once

#include <string>

#include "konsumen/records.hpp"

namespace selatan::konsumen {

struct WriteBody {
  konsumen::Konsumen Konsumen;
  std::string Date_birth;

  static constexpr auto fields() {
    return std::tuple{record::group("Konsumen", &WriteBody::Konsumen),
                      record::field("Date_birth", &WriteBody::Date_birth, "required")};
  }
};

}  // namespace selatan::konsumen
