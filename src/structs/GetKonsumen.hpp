// The request record of the consumer writes: the consumer's data and the birth date as the client wrote it.
#pragma once

#include <string>

#include "models/Konsumen.hpp"

namespace selatan::structs {

struct GetKonsumen {
  models::Konsumen Konsumen;
  std::string Date_birth;

  static constexpr auto fields() {
    return std::tuple{record::group("Konsumen", &GetKonsumen::Konsumen),
                      record::field("Date_birth", &GetKonsumen::Date_birth, "required")};
  }
};

}  // namespace selatan::structs
