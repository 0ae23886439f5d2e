// Request bodies that pass the checks of each resource's writes, for tests whose writes must reach the database or
// the broker.
#pragma once

#include <string>

namespace selatan::tests {

// A consumer write with every field set.
inline const std::string konsumen_body =
    R"({"Email":"budi@example.test","Nik":"3174","Full_name":"Budi","Legal_name":"Budi","Place_birth":"Jakarta",)"
    R"("Date_birth":"1990-05-17","Salary":5000000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg"})";

// A contract write, with `extra` members in front and the given Otr.
inline std::string contract_body(const std::string& extra = "", const std::string& otr = "20000000") {
  return "{" + extra + R"("Id_konsumen":3,"No_kontrak":"K-NEW","Otr":)" + otr +
         R"(,"Admin_fee":300000,"Jml_cicilan":24,"Jml_bunga":3,"Nama_aset":"Mobil"})";
}

// An instalment write, with `extra` members in front and the given Cicilan.
inline std::string instalment_body(const std::string& extra = "", const std::string& cicilan = "2000000") {
  return "{" + extra + R"("Id_Transaksi":5,"Bulan":3,"Cicilan":)" + cicilan + "}";
}

}  // namespace selatan::tests
