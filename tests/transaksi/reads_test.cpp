// Contract reads over real HTTP against a real PostgreSQL: the listings with their consumers, the contract by id,
// and path values that read as numbers or nothing.
#include <gtest/gtest.h>

#include <string>

#include "support/service.hpp"

using namespace selatan::tests;

namespace {

// Builds every text column from the name, which therefore must hold no single quote. view_json
// repeats the same patterns, so a change here needs one there.
void add_konsumen_row(const FreshDatabase& db, int id, const std::string& name) {
  add_konsumen(db, "id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               std::to_string(id) + ", '" + name + "@example.test', 'nik-" + name + "', '" + name + "', '" + name +
                   " bin Ahmad', 'Jakarta', 5000000, 'k.jpg', 's.jpg', '1990-05-17'");
}

// The insert does not require the consumer to exist, which the tests use for contracts 7 and 9.
// The stored times are in UTC: 13:59:58.25 reads as 20:59:58.25+07:00 in a database set to
// Jakarta.
void add_transaksi(const FreshDatabase& db, int id, int id_konsumen, const std::string& kontrak) {
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
         "created_date, updated_date) VALUES (" +
         std::to_string(id) + ", " + std::to_string(id_konsumen) + ", '" + kontrak +
         "', 15000000, 250000, 12, 2, 'Motor <Honda>', '2024-05-01 13:59:58.25+00', '2024-05-01 14:00:00+00')");
}

std::string view_json(int id, int id_konsumen, const std::string& kontrak, const std::string& name) {
  return R"({"Data_transaksi":{"Id_transaksi":)" + std::to_string(id) + R"(,"Id_konsumen":)" +
         std::to_string(id_konsumen) + R"(,"No_kontrak":")" + kontrak +
         R"(","Otr":15000000,"Admin_fee":250000,"Jml_cicilan":12,"Jml_bunga":2,)"
         R"("Nama_aset":"Motor \u003cHonda\u003e"},"Data_konsumen":{"Konsumen_id":)" +
         std::to_string(id_konsumen) + R"(,"Email":")" + name + R"(@example.test","Nik":"nik-)" + name +
         R"(","Full_name":")" + name + R"(","Legal_name":")" + name +
         R"( bin Ahmad","Place_birth":"Jakarta","Salary":5000000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg"}})";
}

}  // namespace

TEST(TransaksiReads, ListingsPairContractsWithTheirConsumersAndLeaveOutMissingOnes) {
  // The zone is needed for the by-id reply below, which is compared whole, time stamps included.
  // The listings carry no times.
  Service service(in_jakarta());
  add_konsumen_row(service.db, 3, "Budi");
  add_konsumen_row(service.db, 4, "Siti");  // no contracts
  add_transaksi(service.db, 5, 3, "K-005");
  add_transaksi(service.db, 6, 3, "K-006");
  add_transaksi(service.db, 7, 42, "K-ORPHAN");  // its consumer does not exist

  std::string all = get_json(service, "/transaksi/");
  // Counting the entries catches extra ones that the searches would miss.
  EXPECT_EQ(occurrences(all, "\"Data_transaksi\""), 2) << all;
  EXPECT_NE(all.find(view_json(5, 3, "K-005", "Budi")), std::string::npos) << all;
  EXPECT_NE(all.find(view_json(6, 3, "K-006", "Budi")), std::string::npos) << all;
  EXPECT_EQ(all.find("K-ORPHAN"), std::string::npos) << all;
  EXPECT_EQ(all.front(), '[');

  std::string budi = get_json(service, "/transaksi/konsumen/3");
  EXPECT_EQ(occurrences(budi, "\"Data_transaksi\""), 2) << budi;
  EXPECT_NE(budi.find(view_json(6, 3, "K-006", "Budi")), std::string::npos) << budi;

  // The orphan is fetched by its own id, with the whole row and its times in the database zone.
  EXPECT_EQ(get_json(service, "/transaksi/7"),
            R"([{"Id":7,"Id_konsumen":42,"No_kontrak":"K-ORPHAN","Otr":15000000,"Admin_fee":250000,)"
            R"("Jml_cicilan":12,"Jml_bunga":2,"Nama_aset":"Motor \u003cHonda\u003e",)"
            R"("Created_date":"2024-05-01T20:59:58.25+07:00","Updated_date":"2024-05-01T21:00:00+07:00"}])");
  // Contract 7 is found by its own id but not through its consumer, as that row is missing.
  EXPECT_EQ(get_json(service, "/transaksi/konsumen/42"), "null");
}

TEST(TransaksiReads, OneRowGivesAOneElementArrayAndNoRowGivesNull) {
  Service service;
  EXPECT_EQ(get_json(service, "/transaksi/"), "null");  // no contracts at all
  add_konsumen_row(service.db, 3, "Budi");
  add_konsumen_row(service.db, 4, "Siti");
  // Since abc reads as 0, this consumer makes sure that such a path meets a real row and still
  // lists nothing, for want of a contract.
  add_konsumen_row(service.db, 0, "Nol");
  add_transaksi(service.db, 9, 77, "K-009");
  EXPECT_EQ(get_json(service, "/transaksi/"), "null");  // contracts whose consumers are all missing

  add_transaksi(service.db, 5, 3, "K-005");
  // Contract 9 stays unlisted, so a single entry is expected both here and for consumer 3.
  const std::string one = "[" + view_json(5, 3, "K-005", "Budi") + "]";
  EXPECT_EQ(get_json(service, "/transaksi/"), one);
  // The last target starts with the id of a consumer that has a contract. Its null shows that
  // trailing text voids the whole value instead of leaving a 3.
  struct Case {
    const char* target;
    bool found;
  } cases[] = {{"/transaksi/konsumen/3", true},  {"/transaksi/konsumen/+3", true}, {"/transaksi/konsumen/003", true},
               {"/transaksi/konsumen/4", false}, {"/transaksi/konsumen/99", false}, {"/transaksi/konsumen/abc", false},
               {"/transaksi/5", true},           {"/transaksi/05", true},          {"/transaksi/6", false},
               {"/transaksi/abc", false},        {"/transaksi/99999999999999999999", false},
               {"/transaksi/konsumen/3%20OR%201=1", false}};
  for (const auto& c : cases) {
    std::string body = get_json(service, c.target);
    // A found consumer path returns the paired view, a found contract path the bare row, checked
    // by its opening [{"Id":5, alone because its time stamps follow the database's zone.
    if (!c.found) EXPECT_EQ(body, "null") << c.target;
    else if (std::string(c.target).find("konsumen") != std::string::npos) EXPECT_EQ(body, one) << c.target;
    else EXPECT_EQ(body.substr(0, 9), "[{\"Id\":5,") << c.target;
  }
}
