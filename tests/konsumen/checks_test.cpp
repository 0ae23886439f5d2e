// The check of the consumer writes: bodies and their exact check results.
#include "konsumen/checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json_bodies.hpp"

using namespace selatan::tests;

namespace {

// Passes the check unchanged, so each case below fails only through what it changes. The values
// are JSON text: texts carry their own quotes and Salary is a bare number. Email comes before Nik
// although Nik is checked first, which keeps body order and rule order apart.
const Members konsumen = {
    {"Email", R"("budi@example.co.id")"}, {"Nik", R"("3201")"},         {"Full_name", R"("Budi Santoso")"},
    {"Legal_name", R"("Budi S")"},        {"Place_birth", R"("Bogor")"}, {"Salary", "5000000"},
    {"Foto_ktp", R"("ktp.jpg")"},         {"Foto_selfie", R"("me.jpg")"}, {"Date_birth", R"("1990-05-17")"},
};

// Fixes the body type of the shared check_result to the consumer's WriteBody, so the tests below
// only deal in body text and result text.
std::string result_of(std::string_view body) { return check_result<selatan::konsumen::WriteBody>(body); }

}  // namespace

// The rule that is reported depends on the table and not on the body: with a bad Email and no
// Legal_name the result names Legal_name, and with a bad Email and no Place_birth it names Email.
// An Email that is blank or not a text is reported as empty; the address rule speaks only once
// there is content.
TEST(KonsumenCheck, ReportsTheFirstFailingRuleOfItsTable) {
  // White space is judged by Unicode and not by ASCII alone: U+3000, U+00A0 and U+2028 together
  // count as empty, while U+200B, which has no width but is not white space, counts as content. A
  // Nik inside the nested Konsumen object does not stand in for the missing one at the top. Salary
  // may be negative or beyond 32 bits, but 2^63 no longer fits and is treated as missing.
  const CheckCase cases[] = {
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
  // A failed case does not stop the loop, and the printed body tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(result_of(c.body), c.result) << "body: " << c.body;
}

// The body fails at a rule in the middle of the table, so each call passes several rules before it
// stops.
TEST(KonsumenCheck, GiveTheSameResultEveryTimeOnTheSameBody) {
  const std::string b = body(konsumen, {{"Email", R"("budi@example")"}});
  EXPECT_EQ(result_of(b), result_of(b));
  // Equality alone would accept the same wrong text twice, so the expected text is checked as
  // well.
  EXPECT_EQ(result_of(b), "Email Must be a valid email address");
}

