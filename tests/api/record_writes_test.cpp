// The writes of contracts and instalments over real HTTP against a real PostgreSQL, one suite over both resources:
// the check's text for a refused body, what create and update store, an update of no row, a value beyond its
// column, and the resources with text fields: text that looks like SQL is data, a zero byte is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service.hpp"
#include "support/write_bodies.hpp"

using namespace selatan::tests;

namespace {

// The stamps of every row a test adds.
const std::string created = "2024-05-01 13:59:58.25+00";
const std::string updated = "2024-05-01 14:00:00+00";

// A body the check refuses, and its text.
struct Refused {
  std::string method;  // POST on the resource's path, PUT on the path of an existing row
  std::string body;
  std::string reply;
};

// A resource whose writes go through api/record_writes.hpp, as its tests see it.
struct Resource {
  std::string name;
  std::string path;         // POST on it creates; PUT on it followed by an id updates
  std::string table;
  std::string columns;      // the written columns, in order
  std::string row;          // the values of a row a test adds, in the order of `columns`
  std::string row_stored;   // that row as stored() reads it
  std::string create_body;  // passes the check, with an id and stamps that the write ignores
  std::string update_body;  // passes the check, with another row's id that the write ignores
  std::string new_stored;   // what either body stores
  std::string oversized;    // passes the check, with a number beyond its column
  std::vector<Refused> refused;
  std::string text_columns;  // the text columns joined by '|' in SQL; empty when the record has none
  std::string (*with_text)(const std::string& json_text) = nullptr;  // a body whose text fields hold the text
};

std::ostream& operator<<(std::ostream& out, const Resource& r) { return out << r.name; }

const std::vector<Resource>& resources() {
  static const std::vector<Resource> all = {
      {.name = "Transaksi",
       .path = "/transaksi/",
       .table = "transaksis",
       .columns = "id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset",
       .row = "3, 'K-OLD', 15000000, 250000, 12, 2, 'Motor <Honda>'",
       .row_stored = "3|K-OLD|15000000|250000|12|2|Motor <Honda>",
       .create_body =
           contract_body(R"("Id":99,"Created_date":"2001-01-01T00:00:00Z","Updated_date":"2001-01-01T00:00:00Z",)"),
       .update_body = contract_body(R"("Id":8,"Created_date":"2001-01-01T00:00:00Z",)"),
       .new_stored = "3|K-NEW|20000000|300000|24|3|Mobil",
       .oversized = contract_body("", "3000000000"),
       .refused =
           {
               {"POST", "", "\"Id_konsumen Can not be empty\""},
               {"POST", "{}", "\"Id_konsumen Can not be empty\""},
               {"POST", R"({"Created_date":"yesterday","Id_konsumen":3})", "\"Id_konsumen Can not be empty\""},
               {"POST", R"({"Id_konsumen":3,"No_kontrak":"   "})", "\"No_kontrak Can not be empty\""},
               {"PUT",
                R"({"Id_konsumen":3,"No_kontrak":"K","Otr":1,"Admin_fee":1,"Jml_cicilan":1,)"
                R"("Jml_bunga":1.0,"Nama_aset":"Mobil"})",
                "\"Jml_bunga Can not be empty\""},
               {"PUT", contract_body().substr(0, 20), "\"Id_konsumen Can not be empty\""},
           },
       .text_columns = "no_kontrak || '|' || nama_aset",
       .with_text =
           [](const std::string& text) {
             return R"({"Id_konsumen":3,"No_kontrak":")" + text +
                    R"(","Otr":1,"Admin_fee":1,"Jml_cicilan":1,"Jml_bunga":1,"Nama_aset":")" + text + "\"}";
           }},
      {.name = "TransaksiDetail",
       .path = "/transaksidetails/",
       .table = "transaksi_details",
       .columns = "id__transaksi, bulan, cicilan",
       .row = "5, 1, 1500000",
       .row_stored = "5|1|1500000",
       .create_body = R"({"Id":99,"Created_date":"2001-01-01T00:00:00Z","id_transaksi":5,"BULAN":3,)"
                      R"("Cicilan":2000000,"Updated_date":null})",
       .update_body = instalment_body(R"("Id":8,)"),
       .new_stored = "5|3|2000000",
       .oversized = instalment_body("", "3000000000"),
       .refused =
           {
               {"POST", "", "\"Id_Transaksi Can not be empty\""},
               {"POST", "{}", "\"Id_Transaksi Can not be empty\""},
               {"POST", R"({"Bulan":1,"Cicilan":2})", "\"Id_Transaksi Can not be empty\""},
               {"POST", R"({"id_transaksi":5,"Bulan":1})", "\"Cicilan Can not be empty\""},
               {"PUT", R"({"Id_Transaksi":5,"Bulan":"2","Cicilan":2})", "\"Bulan Can not be empty\""},
               {"PUT", "[1,2]", "\"Id_Transaksi Can not be empty\""},
           }},
  };
  return all;
}

void add_row(const FreshDatabase& db, const Resource& r, int id) {
  db.sql("INSERT INTO " + r.table + " (id, " + r.columns + ", created_date, updated_date) VALUES (" +
         std::to_string(id) + ", " + r.row + ", '" + created + "', '" + updated + "')");
}

// The stored row of that id as text, or empty text when there is none.
std::string stored(const FreshDatabase& db, const Resource& r, int id) {
  return db.sql("SELECT concat_ws('|', " + r.columns + ") FROM " + r.table + " WHERE id = " + std::to_string(id));
}

std::string count(const FreshDatabase& db, const Resource& r) {
  return db.sql("SELECT count(*) FROM " + r.table);
}

// Whether the condition on the row of that id holds, as "t" or "f".
std::string holds(const FreshDatabase& db, const Resource& r, int id, const std::string& condition) {
  return db.sql("SELECT " + condition + " FROM " + r.table + " WHERE id = " + std::to_string(id));
}

selatan::web::test::HttpReply send(const Service& s, const std::string& method, const std::string& target,
                          const std::string& body) {
  auto reply = s.request(method, target, {}, body);
  if (!reply) throw std::runtime_error("no reply to " + method + " " + target);
  return *reply;
}

class RecordWrites : public ::testing::TestWithParam<Resource> {};

TEST_P(RecordWrites, ABodyThatFailsTheCheckGetsTheCheckTextAndWritesNothing) {
  const Resource& r = GetParam();
  Service service;
  add_row(service.db, r, 7);
  for (const Refused& c : r.refused) {
    auto reply = send(service, c.method, c.method == "POST" ? r.path : r.path + "7", c.body);
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  EXPECT_EQ(count(service.db, r), "1");
  EXPECT_EQ(stored(service.db, r, 7), r.row_stored);
  EXPECT_EQ(holds(service.db, r, 7, "updated_date = '" + updated + "'"), "t");
}

TEST_P(RecordWrites, CreateStoresTheBodysRowWithTheDatabasesIdAndFreshStamps) {
  const Resource& r = GetParam();
  Service service;
  std::string before = service.db.sql("SELECT clock_timestamp()");
  auto reply = send(service, "POST", r.path, r.create_body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "\"Successfully save data\"");
  EXPECT_EQ(service.db.sql("SELECT string_agg(id::text, ',') FROM " + r.table), "1");
  EXPECT_EQ(stored(service.db, r, 1), r.new_stored);
  EXPECT_EQ(holds(service.db, r, 1,
                  "created_date >= '" + before + "' AND created_date <= clock_timestamp() AND updated_date >= '" +
                      before + "' AND updated_date <= clock_timestamp()"),
            "t");
}

TEST_P(RecordWrites, UpdateReplacesTheRowOfThePathIdAndKeepsItsCreationTime) {
  const Resource& r = GetParam();
  Service service;
  add_row(service.db, r, 7);
  add_row(service.db, r, 8);
  std::string before = service.db.sql("SELECT clock_timestamp()");
  auto reply = send(service, "PUT", r.path + "007", r.update_body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "\"Successfully update data with id  =  007\"");
  EXPECT_EQ(stored(service.db, r, 7), r.new_stored);
  EXPECT_EQ(stored(service.db, r, 8), r.row_stored);
  EXPECT_EQ(holds(service.db, r, 7,
                  "created_date = '" + created + "' AND updated_date >= '" + before +
                      "' AND updated_date <= clock_timestamp()"),
            "t");
  EXPECT_EQ(holds(service.db, r, 8, "updated_date = '" + updated + "'"), "t");
}

// Path values are numbers or nothing: ids of no row, of rows in other tables (a consumer 3, a row 5 in each other
// table) and texts that look like SQL touch no row.
TEST_P(RecordWrites, AnUpdateThatChangesNoRowRepliesNotFound) {
  const Resource& r = GetParam();
  Service service;
  add_konsumen(service.db, "id, nik, date_birth", "3, 'nik-3', '1990-05-17'");
  for (const Resource& other : resources())
    if (other.table != r.table) add_row(service.db, other, 5);
  add_row(service.db, r, 7);
  const std::vector<std::string> ids = {"3",           "5",           "8",
                                        "abc",         "-7",          "99999999999",
                                        "99999999999999999999", "7%20OR%201=1", "7;DELETE%20FROM%20" + r.table};
  for (const std::string& id : ids) {
    auto reply = send(service, "PUT", r.path + id, r.update_body);
    EXPECT_EQ(reply.status, 404) << id;
    EXPECT_EQ(reply.body, "\"Data not found\"") << id;
  }
  EXPECT_EQ(stored(service.db, r, 7), r.row_stored);
  EXPECT_EQ(count(service.db, r), "1");
}

TEST_P(RecordWrites, AValueBeyondItsColumnIsRefusedWithError500) {
  const Resource& r = GetParam();
  Service service;
  add_row(service.db, r, 7);
  for (const std::string method : {"POST", "PUT"}) {
    auto reply = send(service, method, method == "POST" ? r.path : r.path + "7", r.oversized);
    EXPECT_EQ(reply.status, 500) << method;
    EXPECT_EQ(reply.body, "\"Error\"") << method;
  }
  EXPECT_EQ(count(service.db, r), "1");
  EXPECT_EQ(stored(service.db, r, 7), r.row_stored);
}

INSTANTIATE_TEST_SUITE_P(Resources, RecordWrites, ::testing::ValuesIn(resources()),
                         [](const auto& info) { return info.param.name; });

// The resources whose records have text fields.
std::vector<Resource> with_text_fields() {
  std::vector<Resource> out;
  for (const Resource& r : resources())
    if (r.with_text) out.push_back(r);
  return out;
}

class RecordTextWrites : public ::testing::TestWithParam<Resource> {};

TEST_P(RecordTextWrites, TextThatLooksLikeSqlIsData) {
  const Resource& r = GetParam();
  Service service;
  // Each text as JSON writes it, and as stored.
  const std::pair<std::string, std::string> texts[] = {
      {R"(K'); DROP TABLE )" + r.table + R"(; -- ? $1 \")", "K'); DROP TABLE " + r.table + "; -- ? $1 \""},
      {"?", "?"},
  };
  int id = 0;
  for (const auto& [json, text] : texts) {
    auto reply = send(service, "POST", r.path, r.with_text(json));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(service.db.sql("SELECT " + r.text_columns + " FROM " + r.table + " WHERE id = " + std::to_string(++id)),
              text + "|" + text);
  }
  EXPECT_EQ(count(service.db, r), std::to_string(id));
}

// The records layer refuses a zero byte before sending the write, rather than store the text cut at it.
TEST_P(RecordTextWrites, AZeroByteInTextIsRefusedWith500AndStoresNothing) {
  const Resource& r = GetParam();
  Service service;
  add_row(service.db, r, 7);
  for (const std::string method : {"POST", "PUT"}) {
    auto reply = send(service, method, method == "POST" ? r.path : r.path + "7", r.with_text(R"(K\u0000)"));
    EXPECT_EQ(reply.status, 500) << method;
    EXPECT_EQ(reply.body, "\"Error\"") << method;
  }
  EXPECT_EQ(count(service.db, r), "1");
  EXPECT_EQ(stored(service.db, r, 7), r.row_stored);
}

INSTANTIATE_TEST_SUITE_P(Resources, RecordTextWrites, ::testing::ValuesIn(with_text_fields()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
