// The check of a consumer write's body: its fields' rules ("required", "email") in the order Nik, Full_name,
// Legal_name, Email (required, then an e-mail address), Place_birth, Date_birth, Salary, Foto_ktp, Foto_selfie;
// a failure with the first broken rule's key and message ("Nik Can not be empty").
#pragma once

#include <string>

#include "konsumen/write_body.hpp"
#include "platform/result/result.hpp"

namespace selatan::konsumen {

Result<void> check(const WriteBody& body);

}  // namespace selatan::konsumen
