// Consumers: the persistent record Konsumens and its field group Konsumen.
// The marks `required` and `email` are the rules the request checks of the writes test on a field; `lookup` (found
// by its whole value) and `search` (found by a part of its text) ask "orm indexes" for the index that lookup needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record/describe.hpp"

namespace selatan::konsumen {

struct Konsumen {
  std::string Email;
  std::string Nik;
  std::string Full_name;
  std::string Legal_name;
  std::string Place_birth;
  int64_t Salary = 0;
  std::string Foto_ktp;
  std::string Foto_selfie;

  static constexpr auto fields() {
    using record::field;
    return std::tuple{field("Email", &Konsumen::Email, "required;email;lookup"),
                      field("Nik", &Konsumen::Nik, "required;lookup"),
                      field("Full_name", &Konsumen::Full_name, "required;search"),
                      field("Legal_name", &Konsumen::Legal_name, "required;search"),
                      field("Place_birth", &Konsumen::Place_birth, "required"),
                      field("Salary", &Konsumen::Salary, "required"),
                      field("Foto_ktp", &Konsumen::Foto_ktp, "required"),
                      field("Foto_selfie", &Konsumen::Foto_selfie, "required")};
  }
};

struct Konsumens {
  int64_t Id = 0;
  // The type is qualified because the member has the same name and would otherwise clash with it
  // inside this class.
  konsumen::Konsumen Konsumen;
  Time Date_birth;
  Time Created_date;
  Time Updated_date;

  static constexpr std::string_view TableName() { return "konsumens"; }
  static constexpr std::string_view Name() { return "Konsumens"; }
  static constexpr auto fields() {
    using record::field;
    // The group's fields are reachable by their own names through the outer record: the export
    // looks up Email directly in Konsumens.
    return std::tuple{field("Id", &Konsumens::Id, "auto;pk;index"),
                      record::group("Konsumen", &Konsumens::Konsumen),
                      field("Date_birth", &Konsumens::Date_birth, "type(date)"),
                      field("Created_date", &Konsumens::Created_date, "auto_now_add;type(datetime)"),
                      field("Updated_date", &Konsumens::Updated_date, "auto_now;type(datetime)")};
  }
};

}  // namespace selatan::konsumen
