// Instalment reads over real HTTP against a real PostgreSQL: the contracts and instalments side by side, when they
// are sent, and an instalment listing that fails after the contracts were read.
#include <gtest/gtest.h>

#include <string>

#include "support/service.hpp"

using namespace selatan::tests;

namespace {

// The name is spliced unescaped into the SQL as email, nik and full_name, so it must not hold a
// single quote. The fixed values are repeated in view_json and must change together with it.
void add_konsumen_row(const FreshDatabase& db, int id, const std::string& name) {
  add_konsumen(db, "id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               std::to_string(id) + ", '" + name + "@example.test', 'nik-" + name + "', '" + name +
                   "', 'Legal', 'Jakarta', 5000000, 'k.jpg', 's.jpg', '1990-05-17'");
}

// The consumer is not checked here: the tests insert contracts for consumer 42 while no such row
// exists, which a foreign key on id_konsumen would refuse.
void add_transaksi(const FreshDatabase& db, int id, int id_konsumen) {
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
         "created_date, updated_date) VALUES (" +
         std::to_string(id) + ", " + std::to_string(id_konsumen) + ", 'K-" + std::to_string(id) +
         "', 15000000, 250000, 12, 2, 'Motor', now(), now())");
}

// The timestamps are written in UTC, one with a fraction and one on the full second, so that the
// replies show both the shift to the service's zone and how fractions are printed.
void add_cicilan(const FreshDatabase& db, int id, int id_transaksi, int bulan) {
  db.sql("INSERT INTO transaksi_details (id, id__transaksi, bulan, cicilan, created_date, updated_date) VALUES (" +
         std::to_string(id) + ", " + std::to_string(id_transaksi) + ", " + std::to_string(bulan) +
         ", 1500000, '2024-05-01 13:59:58.25+00', '2024-05-01 14:00:00+00')");
}

// Builds the exact text expected for one contract with its consumer, so member order and spacing
// count. The consumer's date_birth is stored but does not appear in the reply.
std::string view_json(int id, int id_konsumen, const std::string& name) {
  return R"({"Data_transaksi":{"Id_transaksi":)" + std::to_string(id) + R"(,"Id_konsumen":)" +
         std::to_string(id_konsumen) + R"(,"No_kontrak":"K-)" + std::to_string(id) +
         R"(","Otr":15000000,"Admin_fee":250000,"Jml_cicilan":12,"Jml_bunga":2,"Nama_aset":"Motor"},)"
         R"("Data_konsumen":{"Konsumen_id":)" +
         std::to_string(id_konsumen) + R"(,"Email":")" + name + R"(@example.test","Nik":"nik-)" + name +
         R"(","Full_name":")" + name +
         R"(","Legal_name":"Legal","Place_birth":"Jakarta","Salary":5000000,"Foto_ktp":"k.jpg",)"
         R"("Foto_selfie":"s.jpg"}})";
}

// Holds only for a service started with in_jakarta(): 13:59:58.25 UTC becomes 20:59:58.25+07:00,
// and 14:00:00 UTC becomes 21:00:00+07:00 with no fraction.
std::string cicilan_json(int id, int id_transaksi, int bulan) {
  return R"({"Id":)" + std::to_string(id) + R"(,"Id_Transaksi":)" + std::to_string(id_transaksi) +
         R"(,"Bulan":)" + std::to_string(bulan) +
         R"(,"Cicilan":1500000,"Created_date":"2024-05-01T20:59:58.25+07:00",)"
         R"("Updated_date":"2024-05-01T21:00:00+07:00"})";
}

}  // namespace

TEST(TransaksiDetailsReads, SendsContractsAndInstalmentsSideBySide) {
  Service service(in_jakarta());
  add_konsumen_row(service.db, 3, "Budi");
  add_konsumen_row(service.db, 4, "Siti");
  add_transaksi(service.db, 5, 3);
  add_transaksi(service.db, 6, 4);   // no instalments
  add_transaksi(service.db, 7, 42);  // its consumer does not exist
  add_cicilan(service.db, 10, 5, 1);
  add_cicilan(service.db, 11, 7, 1);   // of the contract without consumer
  add_cicilan(service.db, 12, 99, 1);  // of no contract

  std::string all = get_json(service, "/transaksidetails/");
  // The 16 characters reach to the brace of the first contract, so an empty list or a null reply
  // stops the test before the text is split.
  ASSERT_EQ(all.substr(0, 16), "{\"Transaksis\":[{") << all;
  auto split = all.find("],\"Transaksi_details\":[");
  ASSERT_NE(split, std::string::npos) << all;
  std::string contracts = all.substr(0, split), instalments = all.substr(split);
  // Contract 7 is left out because consumer 42 does not exist. The count and the two searches
  // together fix the content of the list without fixing its order.
  EXPECT_EQ(occurrences(contracts, "\"Data_transaksi\""), 2) << all;
  EXPECT_NE(contracts.find(view_json(5, 3, "Budi")), std::string::npos) << all;
  EXPECT_NE(contracts.find(view_json(6, 4, "Siti")), std::string::npos) << all;
  // Instalment 11 stays although its contract is not listed above, as contract 7 itself exists;
  // instalment 12 drops out because there is no contract 99.
  EXPECT_EQ(occurrences(instalments, "{\"Id\":"), 2) << all;
  EXPECT_NE(instalments.find(cicilan_json(10, 5, 1)), std::string::npos) << all;
  EXPECT_NE(instalments.find(cicilan_json(11, 7, 1)), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 2), "]}");

  // With one row in each list, order cannot matter, so the whole reply is compared.
  EXPECT_EQ(get_json(service, "/transaksidetails/3"),
            "{\"Transaksis\":[" + view_json(5, 3, "Budi") + "],\"Transaksi_details\":[" + cicilan_json(10, 5, 1) +
                "]}");
  // The id in the path is read as a number: a plus sign and a leading zero still give 3.
  EXPECT_EQ(get_json(service, "/transaksidetails/+03"), get_json(service, "/transaksidetails/3"));
  // Siti's contract has no instalment; consumer 42 is missing, though its contract has one; abc reads as 0.
  for (auto target : {"/transaksidetails/4", "/transaksidetails/42", "/transaksidetails/99", "/transaksidetails/abc"})
    EXPECT_EQ(get_json(service, target), "null") << target;
}

TEST(TransaksiDetailsReads, SendsNullUnlessBothListsHoldRows) {
  Service service(in_jakarta());
  EXPECT_EQ(get_json(service, "/transaksidetails/"), "null");
  add_transaksi(service.db, 7, 42);
  add_cicilan(service.db, 11, 7, 1);
  EXPECT_EQ(get_json(service, "/transaksidetails/"), "null");  // instalments, but no contract with its consumer
  // Turns the case round: with the instalment gone and consumer 42 added next, the contract
  // becomes listable while the other list is empty.
  service.db.sql("DELETE FROM transaksi_details");
  add_konsumen_row(service.db, 42, "Budi");
  EXPECT_EQ(get_json(service, "/transaksidetails/"), "null");  // a listed contract, but no instalment
  EXPECT_EQ(get_json(service, "/transaksidetails/42"), "null");
  // Supplying the missing half turns the same request from null into an object, which shows that
  // the lack of instalments alone caused the null.
  add_cicilan(service.db, 12, 7, 2);
  EXPECT_EQ(get_json(service, "/transaksidetails/42"),
            "{\"Transaksis\":[" + view_json(7, 42, "Budi") + "],\"Transaksi_details\":[" +
                cicilan_json(12, 7, 2) + "]}");
}

// The contracts' rows are read first; the instalments' query failing after them still makes the reply "Error".
TEST(TransaksiDetailsReads, AnInstalmentListingThatFailsAfterTheContractsRepliesError500) {
  // The default zone will do here, since no timestamp is compared.
  Service service;
  add_konsumen_row(service.db, 3, "Budi");
  add_transaksi(service.db, 5, 3);
  service.db.sql("DROP TABLE transaksi_details");  // the contracts still read, the instalments fail
  // Both the full listing and the one by consumer must answer with status 500 and a quoted JSON
  // string, with none of the contracts already read.
  for (auto target : {"/transaksidetails/", "/transaksidetails/3"}) EXPECT_EQ(get_json(service, target, 500), "\"Error\"");
}
