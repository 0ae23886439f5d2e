// Consumer reads over real HTTP: JSON shape, times in the database zone, escaping, null, layouts, unknown paths.
#include <gtest/gtest.h>

#include "support/service.hpp"

using namespace selatan::tests;

namespace {

const std::string budi_json =
    R"({"Id":1,"Email":"budi@example.test","Nik":"3174","Full_name":"Budi \u003cB\u0026B\u003e \u2028","Legal_name":"Budi",)"
    R"("Place_birth":"Jakarta","Salary":5000000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg",)"
    R"("Date_birth":"1990-05-17T07:00:00+07:00","Created_date":"2024-05-01T20:59:58.25+07:00",)"
    R"("Updated_date":"2024-05-01T21:00:00+07:00"})";

void add_budi(const FreshDatabase& db) {
  add_konsumen(db, "email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               "'budi@example.test', '3174', 'Budi <B&B> \xe2\x80\xa8', 'Budi', 'Jakarta', 5000000, 'k.jpg', "
               "'s.jpg', '1990-05-17'");
}

}  // namespace

TEST(KonsumenReads, SendsConsumersAsArraysWithTimesInTheDatabaseZone) {
  Service service(in_jakarta());
  add_budi(service.db);
  auto all = service.request("GET", "/konsumen/");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 200);
  EXPECT_EQ(all->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(all->body, "[" + budi_json + "]");
  EXPECT_EQ(all->header("Content-Length"), std::to_string(all->body.size()));
  auto one = service.request("GET", "/konsumen/1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, "[" + budi_json + "]");
}

TEST(KonsumenReads, SendsNullForNoRows) {
  Service service;
  for (auto target : {"/konsumen/", "/konsumen/5"}) {
    auto reply = service.request("GET", target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << target;
    EXPECT_EQ(reply->body, "null") << target;
  }
}

TEST(KonsumenReads, ReadsTheIdSegmentAsASignedDecimal) {
  Service service;
  add_konsumen(service.db, "id, nik, date_birth", "0, 'zero', '1990-01-01'");
  add_konsumen(service.db, "id, nik, date_birth", "7, 'seven', '1990-01-01'");
  struct Case {
    const char* target;
    const char* nik;  // null: the reply is null
  } cases[] = {{"/konsumen/7", "seven"},  {"/konsumen/+7", "seven"},   {"/konsumen/07", "seven"},
               {"/konsumen/abc", "zero"}, {"/konsumen/%207", "zero"},  {"/konsumen/7.0", "zero"},
               {"/konsumen/-", "zero"},   {"/konsumen/-7", nullptr},   {"/konsumen/99999999999999999999", nullptr}};
  for (const auto& c : cases) {
    auto reply = service.request("GET", c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 200) << c.target;
    if (c.nik) EXPECT_NE(reply->body.find(std::string("\"Nik\":\"") + c.nik + "\""), std::string::npos) << c.target;
    else EXPECT_EQ(reply->body, "null") << c.target;
  }
}

TEST(KonsumenReads, IndentsRepliesOutsideProductionRunMode) {
  Service dev({.app_conf = "RunMode = dev\n"});
  add_konsumen(dev.db, "nik, date_birth", "'1', '1990-01-01'");
  add_konsumen(dev.db, "nik, date_birth", "'2', '1990-01-01'");
  auto reply = dev.request("GET", "/konsumen/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.substr(0, 21), "[\n  {\n    \"Id\": 1,\n  ");
  EXPECT_EQ(reply->body.back(), ']');

  Service prod({.env = {{"SELATAN_RUNMODE", "prod"}}, .app_conf = "RunMode = dev\n"});
  add_konsumen(prod.db, "nik, date_birth", "'1', '1990-01-01'");
  reply = prod.request("GET", "/konsumen/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.find('\n'), std::string::npos);
}

TEST(KonsumenReads, AnswersAnUnknownPathWithNotFound) {
  Service service;
  auto missing = service.request("GET", "/nothing/here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "Not Found\n");
}
