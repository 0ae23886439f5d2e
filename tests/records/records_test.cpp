// The JSON shape of the persistent records and the views.
#include <gtest/gtest.h>

#include "konsumen/records.hpp"
#include "platform/json/record.hpp"
#include "transaksi/listing.hpp"
#include "transaksi/records.hpp"
#include "transaksi_detail/records.hpp"

using namespace selatan;
using namespace std::chrono;

TEST(RecordJson, ConsumerMembersStandInRecordOrderWithTheGroupSpliced) {
  konsumen::Konsumens k;
  k.Id = 3;
  k.Konsumen.Email = "a@b.co";
  k.Konsumen.Full_name = "<A&B>";
  k.Konsumen.Salary = 5000000;
  // Midnight UTC, shown at +07:00 as 07:00 on the same day. The two stamps stay unset and print as
  // year 1 in UTC.
  k.Date_birth = Time::in_zone(Micros{date::sys_days{date::year{1990} / 5 / 17}}, find_zone("Asia/Jakarta").value());
  EXPECT_EQ(json::encode(k).value(),
            R"({"Id":3,"Email":"a@b.co","Nik":"","Full_name":"\u003cA\u0026B\u003e","Legal_name":"","Place_birth":"",)"
            R"("Salary":5000000,"Foto_ktp":"","Foto_selfie":"","Date_birth":"1990-05-17T07:00:00+07:00",)"
            R"("Created_date":"0001-01-01T00:00:00Z","Updated_date":"0001-01-01T00:00:00Z"})");
}

TEST(RecordJson, InstalmentKeysKeepTheirDeclaredCase) {
  transaksi_detail::Transaksi_details d;
  // This key is spelled with a capital T, unlike Id_transaksi in the listing view, so no common
  // case rule may be applied to the keys.
  d.Transaksi_detail.Id_Transaksi = 9;
  EXPECT_EQ(json::encode(d).value(), R"({"Id":0,"Id_Transaksi":9,"Bulan":0,"Cicilan":0,)"
                             R"("Created_date":"0001-01-01T00:00:00Z","Updated_date":"0001-01-01T00:00:00Z"})");
}

TEST(RecordJson, ViewsNestTheirRecordsAsObjects) {
  transaksi::ListedTransaksi t;
  t.Id_transaksi = 4;
  // The contract's members follow Id_transaksi at the same level, without an object of their own.
  t.Transaksi.No_kontrak = "K-1";
  EXPECT_EQ(json::encode(t).value(),
            R"({"Id_transaksi":4,"Id_konsumen":0,"No_kontrak":"K-1","Otr":0,"Admin_fee":0,"Jml_cicilan":0,)"
            R"("Jml_bunga":0,"Nama_aset":""})");
}
