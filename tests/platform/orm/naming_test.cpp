// The column naming rule.
#include "platform/orm/naming.hpp"

#include <gtest/gtest.h>

// Checks that column_name lowercases capitals and puts an underscore before each one after the
// first byte, even behind an existing underscore: Id_Transaksi gives id__transaksi, ABC gives
// a_b_c.
TEST(ColumnName, InsertsAnUnderscoreBeforeCapitalsAfterTheFirstByte) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Full_name", "full_name"}, {"Id", "id"},           {"Transaksis", "transaksis"}, {"konsumens", "konsumens"},
      {"Id_Transaksi", "id__transaksi"}, {"IdKonsumen", "id_konsumen"}, {"ABC", "a_b_c"}, {"_Id", "_id"},
      {"__X_Y", "__x__y"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(selatan::orm::column_name(c.in), c.out) << c.in;
}
