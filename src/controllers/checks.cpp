// The request checks: decode the body into a fresh request record, then test the rules its fields are marked
// with; every rule is tested, the first failure is the result.
#include "controllers/checks.hpp"

#include <array>

#include "models/Transaksi.hpp"
#include "models/Transaksi_details.hpp"
#include "platform/json/decode.hpp"
#include "platform/validation/record_rules.hpp"
#include "structs/GetKonsumen.hpp"

namespace selatan::controllers {
namespace {

// The consumer writes test their fields in this order, which is not the order of the fields: the e-mail address
// after the legal name, the birth date between the place of birth and the salary.
constexpr std::array<std::string_view, 9> konsumen_check_order = {
    "Nik", "Full_name", "Legal_name", "Email", "Place_birth", "Date_birth", "Salary", "Foto_ktp", "Foto_selfie"};

template <class Request>
Request decoded(std::string_view body) {
  Request request;
  json::decode(body, request);
  return request;
}

}  // namespace

std::string AllKonsumensCheck(std::string_view body) {
  return validation::check_marked_fields_in_order<konsumen_check_order>(decoded<structs::GetKonsumen>(body));
}

std::string AllTransaksisCheck(std::string_view body) {
  return validation::check_marked_fields(decoded<models::Transaksis>(body));
}

std::string AllTransaksiDetailsCheck(std::string_view body) {
  return validation::check_marked_fields(decoded<models::Transaksi_details>(body));
}

}  // namespace selatan::controllers
