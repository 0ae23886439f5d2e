// The consumer writes test every rule; the first failure is the result.
#include "konsumen/checks.hpp"

#include <array>

#include "platform/validation/record_rules.hpp"

namespace selatan::konsumen {
namespace {

// The consumer writes test their fields in this order, which is not the order of the fields: the e-mail address
// after the legal name, the birth date between the place of birth and the salary.
constexpr std::array<std::string_view, 9> check_order = {
    "Nik", "Full_name", "Legal_name", "Email", "Place_birth", "Date_birth", "Salary", "Foto_ktp", "Foto_selfie"};

}  // namespace

Result<void> check(const WriteBody& body) { return validation::check_marked_fields_in_order<check_order>(body); }

}  // namespace selatan::konsumen
