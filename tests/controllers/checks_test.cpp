// The three request checks: bodies and their exact check results.
#include "controllers/checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace selatan::controllers;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;  // key, JSON value text, in body order

// Writes the members as one JSON object in the order given. Values are pasted as they stand,
// without quoting or escaping, so {"Salary", "0"} gives {"Salary":0} and a text must bring its own
// quotes. Equal keys are all written, which the cases on repeated keys rely on.
std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // Before the first member the text is the opening brace alone, size 1, so commas come only
    // between members and an empty list gives {}.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + "}";
}

// A marker and not JSON: body() must take it out before object() pastes the values into the text.
const std::string absent = "<absent>";

// A body built from a complete one: a replaced member keeps its place, a new key is added at the end, a member
// given the value absent is left out.
std::string body(const Members& full, const Members& changes) {
  // The changes go into a copy, so the complete members shared by the cases stay as they are.
  Members out = full;
  // Keys are compared exactly, letter case included. A change of "nik" therefore does not replace
  // "Nik" but adds a second member at the end, which is how a case gets two keys that differ only
  // in case.
  for (const auto& [key, value] : changes) {
    bool found = false;
    // The comma operator puts both assignments under the one condition.
    for (auto& member : out)
      if (member.first == key) member.second = value, found = true;
    // Appending waits until the inner loop is over, because growing the vector inside it would
    // invalidate the iterators that loop runs on.
    if (!found) out.emplace_back(key, value);
  }
  // Runs after all changes, so it also drops a member that was absent from the complete body and
  // was just appended with the marker.
  std::erase_if(out, [](const auto& m) { return m.second == absent; });
  return object(out);
}

// Passes every consumer rule unchanged, so a case fails only through its own change. Email stands
// before Nik here although Nik is checked first, so the result is shown to follow the order of the
// rules and not that of the body.
const Members konsumen = {
    {"Email", R"("budi@example.co.id")"}, {"Nik", R"("3201")"},         {"Full_name", R"("Budi Santoso")"},
    {"Legal_name", R"("Budi S")"},        {"Place_birth", R"("Bogor")"}, {"Salary", "5000000"},
    {"Foto_ktp", R"("ktp.jpg")"},         {"Foto_selfie", R"("me.jpg")"}, {"Date_birth", R"("1990-05-17")"},
};

// Passes every contract rule unchanged. The numbers are bare JSON integers and only No_kontrak and
// Nama_aset are texts.
const Members transaksi = {
    {"Id_konsumen", "1"}, {"No_kontrak", R"("K-001")"}, {"Otr", "15000000"}, {"Admin_fee", "500000"},
    {"Jml_cicilan", "12"}, {"Jml_bunga", "2"},          {"Nama_aset", R"("Motor")"},
};

// Passes every instalment rule unchanged. Since body() matches keys exactly, a case for another
// spelling of Id_Transaksi first removes this member and then adds its own.
const Members detail = {{"Id_Transaksi", "1"}, {"Bulan", "1"}, {"Cicilan", "1300000"}};

// One row of a check's table: the raw request body and the exact text expected, which is empty
// when the body passes.
struct Case {
  std::string body;
  std::string result;
};

// The number cases mark the limits of Salary: 9223372036854775808 is 2^63, one more than a signed
// 64-bit integer holds, and counts as empty, while 3000000000, too large for 32 bits, passes.
// 5000000.0 and 5e6 are whole in value but not written as integers, so they count as empty too.
// Zero is refused and -1 is not.
TEST(AllKonsumensCheck, ReportsTheFirstFailingRuleOfItsTable) {
  // Where a case needs a member in front, substr(1) cuts the opening brace of the complete object
  // and the prefix supplies it: {"Nik":"", followed by the rest holds Nik twice, and the later
  // "3201" makes it pass. The \xff case is an ordinary literal because a raw one would keep the
  // backslash and send four characters instead of the byte.
  const Case cases[] = {
      {object(konsumen), ""},
      {"", "Nik Can not be empty"},
      {"not json", "Nik Can not be empty"},
      {"[" + object(konsumen) + "]", "Nik Can not be empty"},
      {object(konsumen) + ",", "Nik Can not be empty"},
      {"{}", "Nik Can not be empty"},
      // Every rule failing alone, in table order.
      {body(konsumen, {{"Nik", absent}}), "Nik Can not be empty"},
      {body(konsumen, {{"Full_name", R"("")"}}), "Full_name Can not be empty"},
      {body(konsumen, {{"Legal_name", absent}}), "Legal_name Can not be empty"},
      {body(konsumen, {{"Email", R"("")"}}), "Email Can not be empty"},
      {body(konsumen, {{"Email", R"("budi@example")"}}), "Email Must be a valid email address"},
      {body(konsumen, {{"Place_birth", absent}}), "Place_birth Can not be empty"},
      {body(konsumen, {{"Date_birth", R"("")"}}), "Date_birth Can not be empty"},
      {body(konsumen, {{"Salary", "0"}}), "Salary Can not be empty"},
      {body(konsumen, {{"Foto_ktp", absent}}), "Foto_ktp Can not be empty"},
      {body(konsumen, {{"Foto_selfie", R"(" ")"}}), "Foto_selfie Can not be empty"},
      // Several failures: only the first in table order counts.
      {body(konsumen, {{"Foto_selfie", absent}, {"Salary", absent}, {"Full_name", absent}}),
       "Full_name Can not be empty"},
      {body(konsumen, {{"Email", R"("x")"}, {"Legal_name", absent}}), "Legal_name Can not be empty"},
      {body(konsumen, {{"Email", R"("x")"}, {"Place_birth", absent}}), "Email Must be a valid email address"},
      // The e-mail address.
      {body(konsumen, {{"Email", R"(" budi@example.co.id")"}}), "Email Must be a valid email address"},
      {body(konsumen, {{"Email", R"("budi@example.co.id\n")"}}), "Email Must be a valid email address"},
      {body(konsumen, {{"Email", R"("   ")"}}), "Email Can not be empty"},
      {body(konsumen, {{"Email", R"("\t")"}}), "Email Can not be empty"},
      {body(konsumen, {{"Email", "5"}}), "Email Can not be empty"},
      {body(konsumen, {{"Email", R"("b\u00fcdi@example.com")"}}), "Email Must be a valid email address"},
      // Salary.
      {body(konsumen, {{"Salary", R"("5000000")"}}), "Salary Can not be empty"},
      {body(konsumen, {{"Salary", "5000000.0"}}), "Salary Can not be empty"},
      {body(konsumen, {{"Salary", "5e6"}}), "Salary Can not be empty"},
      {body(konsumen, {{"Salary", "null"}}), "Salary Can not be empty"},
      {body(konsumen, {{"Salary", "9223372036854775808"}}), "Salary Can not be empty"},
      {body(konsumen, {{"Salary", "-1"}}), ""},
      {body(konsumen, {{"Salary", "3000000000"}}), ""},
      // Texts of white space alone.
      {body(konsumen, {{"Nik", R"("   ")"}}), "Nik Can not be empty"},
      {body(konsumen, {{"Nik", R"("\u3000\u00a0\u2028")"}}), "Nik Can not be empty"},
      {body(konsumen, {{"Nik", R"(" 1 ")"}}), ""},
      {body(konsumen, {{"Nik", R"("\u200b")"}}), ""},
      // Keys in any letter case; unknown keys change nothing.
      {R"({"nik":"1","FULL_NAME":"B","legal_NAME":"B","EMAIL":"b@x.id","place_birth":"X","salary":1,)"
       R"("FOTO_KTP":"k","foto_selfie":"s","DATE_BIRTH":"d","Konsumen":{},"Id":5})",
       ""},
      {body(konsumen, {{"Nik", absent}, {"N_ik", R"("1")"}, {"Konsumen", R"({"Nik":"1"})"}}),
       "Nik Can not be empty"},
      // The later of two equal keys wins.
      {body(konsumen, {{"nik", R"("")"}}), "Nik Can not be empty"},
      {R"({"Nik":"",)" + object(konsumen).substr(1), ""},
      // Date_birth is a text: anything but white space passes.
      {body(konsumen, {{"Date_birth", R"("17/05/1990")"}}), ""},
      {body(konsumen, {{"Date_birth", R"("kemarin")"}}), ""},
      {body(konsumen, {{"Date_birth", "19900517"}}), "Date_birth Can not be empty"},
      // Bad UTF-8 is replaced, not refused: it counts as content.
      {body(konsumen, {{"Nik", "\"\xff\""}}), ""},
  };
  // EXPECT lets the remaining cases run after a failure, and the body is printed because the cases
  // have no names.
  for (const auto& c : cases) EXPECT_EQ(AllKonsumensCheck(c.body), c.result) << "body: " << c.body;
}

// The time stamp cases show how far decoding got by the rule that fails. With a bad Created_date
// in front, no member is read and Id_konsumen is reported. With a bad Updated_date after
// Admin_fee, the first four members are kept and Jml_cicilan is the first one missing. A null
// stamp stops nothing.
TEST(AllTransaksisCheck, ReportsTheFirstFailingRuleOfItsTable) {
  const Case cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(AllTransaksisCheck(c.body), c.result) << "body: " << c.body;
}

// Any letter case of Id_Transaksi is accepted, but the underscore counts: IdTransaksi is an
// unknown key, so the id stays missing. The bad Updated_date stands first in its body, so nothing
// after it is read and the id is reported although it is there.
TEST(AllTransaksiDetailsCheck, ReportsTheFirstFailingRuleOfItsTable) {
  const Case cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(AllTransaksiDetailsCheck(c.body), c.result) << "body: " << c.body;
}

// Guards against a check that carries something over from one call to the next.
TEST(Checks, GiveTheSameResultEveryTimeOnTheSameBody) {
  const std::string b = body(konsumen, {{"Email", R"("budi@example")"}});
  EXPECT_EQ(AllKonsumensCheck(b), AllKonsumensCheck(b));
  // The comparison above would also hold for two equal wrong results, so the text itself is pinned
  // here.
  EXPECT_EQ(AllKonsumensCheck(b), "Email Must be a valid email address");
}

}  // namespace
