// The check of the contract writes: bodies and their exact check results.
#include "transaksi/checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json_bodies.hpp"

using namespace selatan::tests;

namespace {

// The body that passes, from which most cases are derived by changing a member or two. Values are
// raw JSON text, so strings carry their own quotes.
const Members transaksi = {
    {"Id_konsumen", "1"}, {"No_kontrak", R"("K-001")"}, {"Otr", "15000000"}, {"Admin_fee", "500000"},
    {"Jml_cicilan", "12"}, {"Jml_bunga", "2"},          {"Nama_aset", R"("Motor")"},
};

// An empty result means that the body passed.
std::string result_of(std::string_view body) { return check_result<selatan::transaksi::Transaksis>(body); }

}  // namespace

TEST(TransaksiCheck, ReportsTheFirstFailingRuleOfItsTable) {
  // Rules run in table order: with Otr and Jml_bunga both 0, Otr is reported. Zero counts as
  // empty, but -4 passes. Members decoded before a bad time stamp keep their values and later ones
  // stay unset, so month 13 placed after No_kontrak makes Otr the first failure. substr(1) drops
  // the opening brace of the good body so that a bad time stamp can stand in front of it.
  const CheckCase cases[] = {
      {object(transaksi), ""},
      {"", "Id_konsumen Can not be empty"},
      {"null", "Id_konsumen Can not be empty"},
      {body(transaksi, {{"Id_konsumen", "0"}}), "Id_konsumen Can not be empty"},
      {body(transaksi, {{"No_kontrak", absent}}), "No_kontrak Can not be empty"},
      {body(transaksi, {{"Otr", "1.5"}}), "Otr Can not be empty"},
      {body(transaksi, {{"Admin_fee", R"("500000")"}}), "Admin_fee Can not be empty"},
      {body(transaksi, {{"Jml_cicilan", absent}}), "Jml_cicilan Can not be empty"},
      {body(transaksi, {{"Jml_bunga", "0"}}), "Jml_bunga Can not be empty"},
      {body(transaksi, {{"Nama_aset", R"(" \t ")"}}), "Nama_aset Can not be empty"},
      {body(transaksi, {{"Jml_bunga", "0"}, {"Otr", "0"}}), "Otr Can not be empty"},
      {body(transaksi, {{"Id_konsumen", "-4"}}), ""},
      // The id and the two time stamps may be present or absent.
      {body(transaksi, {{"Id", "9"}, {"Created_date", R"("2024-01-02T03:04:05+07:00")"}, {"Updated_date", "null"}}),
       ""},
      // A time stamp that is not RFC 3339 ends decoding where it stands.
      {R"({"Created_date":"kemarin",)" + object(transaksi).substr(1), "Id_konsumen Can not be empty"},
      {R"({"Created_date":5,)" + object(transaksi).substr(1), "Id_konsumen Can not be empty"},
      {R"({"Id_konsumen":1,"No_kontrak":"K","Otr":1,"Admin_fee":1,"Updated_date":{},"Jml_cicilan":1,)"
       R"("Jml_bunga":1,"Nama_aset":"M"})",
       "Jml_cicilan Can not be empty"},
      {R"({"Id_konsumen":1,"No_kontrak":"K","Created_date":"2024-13-01T00:00:00Z","Otr":1,"Admin_fee":1,)"
       R"("Jml_cicilan":1,"Jml_bunga":1,"Nama_aset":"M"})",
       "Otr Can not be empty"},
      {R"({"Id_konsumen":1,"No_kontrak":"K","Created_date":null,"Otr":1,"Admin_fee":1,)"
       R"("Jml_cicilan":1,"Jml_bunga":1,"Nama_aset":"M"})",
       ""},
  };
  // The body is printed on failure because many cases share the same result text.
  for (const auto& c : cases) EXPECT_EQ(result_of(c.body), c.result) << "body: " << c.body;
}

