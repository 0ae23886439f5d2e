// The check of the instalment writes: bodies and their exact check results.
#include "transaksi_detail/checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json_bodies.hpp"

using namespace selatan::tests;

namespace {

// A body that passes, as the first case below shows with its empty result. The other cases built
// on it replace, drop or add members, so a change here shifts what they prove.
const Members detail = {{"Id_Transaksi", "1"}, {"Bulan", "1"}, {"Cicilan", "1300000"}};

std::string result_of(std::string_view body) {
  return check_result<selatan::transaksi_detail::Transaksi_details>(body);
}

}  // namespace

TEST(TransaksiDetailCheck, ReportsTheFirstFailingRuleOfItsTable) {
  // An empty body and a bare string report the first rule, Id_Transaksi. So does a boolean
  // Updated_date, although all three required members are present. Member names match in any
  // letter case, but the underscore counts: IdTransaksi is not found.
  const CheckCase cases[] = {
      {object(detail), ""},
      {"", "Id_Transaksi Can not be empty"},
      {R"("x")", "Id_Transaksi Can not be empty"},
      {body(detail, {{"Id_Transaksi", absent}}), "Id_Transaksi Can not be empty"},
      {body(detail, {{"Bulan", absent}}), "Bulan Can not be empty"},
      {body(detail, {{"Cicilan", "1e6"}}), "Cicilan Can not be empty"},
      {body(detail, {{"Id_Transaksi", absent}, {"id_transaksi", "3"}}), ""},
      {body(detail, {{"Id_Transaksi", absent}, {"ID_TRANSAKSI", "3"}}), ""},
      {body(detail, {{"Id_Transaksi", absent}, {"Id_transaksi", "3"}}), ""},
      {body(detail, {{"Id_Transaksi", absent}, {"IdTransaksi", "3"}}), "Id_Transaksi Can not be empty"},
      {body(detail, {{"Id", "0"}, {"Created_date", "null"}}), ""},
      {R"({"Updated_date":true,"Id_Transaksi":1,"Bulan":1,"Cicilan":1})", "Id_Transaksi Can not be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_of(c.body), c.result) << "body: " << c.body;
}

