// The check of a consumer write's body: its fields' rules ("required", "email") in the order Nik, Full_name,
// Legal_name, Email (required, then an e-mail address), Place_birth, Date_birth, Salary, Foto_ktp, Foto_selfie;
// the first failure's key and message ("Nik Can not be empty"), or empty text when every rule holds.
#pragma once

#include <string>

#include "konsumen/write_body.hpp"

namespace selatan::konsumen {

std::string check(const WriteBody& body);

}  // namespace selatan::konsumen
