// Instalments over real HTTP against a real PostgreSQL: the contracts and instalments side by side and when they
// are sent, the checks before any write, what create and update store, and the failure replies.
#include <gtest/gtest.h>

#include <string>

#include "support/service.hpp"

using namespace selatan::tests;

namespace {

// The setting takes effect for new sessions only, hence before the service starts and opens its
// own. cicilan_json relies on it for its +07:00 times.
ServiceOptions in_jakarta() {
  return {.before_start = [](FreshDatabase& db) {
    db.sql("ALTER DATABASE " + db.name() + " SET timezone = 'Asia/Jakarta'", true);
  }};
}

// Legal_name is the same for every row here, so email, nik and full_name are what tell consumers
// apart in the replies. The name must be free of single quotes.
void add_konsumen_row(const FreshDatabase& db, int id, const std::string& name) {
  add_konsumen(db, "id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               std::to_string(id) + ", '" + name + "@example.test', 'nik-" + name + "', '" + name +
                   "', 'Legal', 'Jakarta', 5000000, 'k.jpg', 's.jpg', '1990-05-17'");
}

// The contract number is derived from the id, K-5 for contract 5, and view_json derives it the
// same way. The time stamps can be now() because the replies of these tests do not show them for
// contracts.
void add_transaksi(const FreshDatabase& db, int id, int id_konsumen) {
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
         "created_date, updated_date) VALUES (" +
         std::to_string(id) + ", " + std::to_string(id_konsumen) + ", 'K-" + std::to_string(id) +
         "', 15000000, 250000, 12, 2, 'Motor', now(), now())");
}

// The column is id__transaksi, with two underscores, while the JSON key is Id_Transaksi. The row
// is accepted without a contract of that id, and several tests depend on that.
void add_cicilan(const FreshDatabase& db, int id, int id_transaksi, int bulan) {
  db.sql("INSERT INTO transaksi_details (id, id__transaksi, bulan, cicilan, created_date, updated_date) VALUES (" +
         std::to_string(id) + ", " + std::to_string(id_transaksi) + ", " + std::to_string(bulan) +
         ", 1500000, '2024-05-01 13:59:58.25+00', '2024-05-01 14:00:00+00')");
}

// Mirrors the rows of add_transaksi and add_konsumen_row as reply text, in the exact key order.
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

// The seeded UTC times moved by seven hours: 14:00:00+00 becomes 21:00:00+07:00. It fits only a
// service started with in_jakarta().
std::string cicilan_json(int id, int id_transaksi, int bulan) {
  return R"({"Id":)" + std::to_string(id) + R"(,"Id_Transaksi":)" + std::to_string(id_transaksi) +
         R"(,"Bulan":)" + std::to_string(bulan) +
         R"(,"Cicilan":1500000,"Created_date":"2024-05-01T20:59:58.25+07:00",)"
         R"("Updated_date":"2024-05-01T21:00:00+07:00"})";
}

// A body that passes AllTransaksiDetailsCheck, with the given extra members in front.
std::string instalment_body(const std::string& extra = "", const std::string& cicilan = "2000000") {
  // A non-empty `extra` needs a trailing comma, and `cicilan` is inserted as bare JSON, without
  // quotes.
  return "{" + extra + R"("Id_Transaksi":5,"Bulan":3,"Cicilan":)" + cicilan + "}";
}

// The stored instalment of that id as text, or empty text when there is none.
std::string stored(const FreshDatabase& db, int id) {
  // Gives 5|1|1500000 for instalment 10 as most tests seed it. Time stamps are queried separately.
  return db.sql("SELECT concat_ws('|', id__transaksi, bulan, cicilan) FROM transaksi_details WHERE id = " +
                std::to_string(id));
}

}  // namespace

TEST(TransaksiDetailsReads, SendsContractsAndInstalmentsSideBySide) {
  Service service(in_jakarta());
  add_konsumen_row(service.db, 3, "Budi");
  add_konsumen_row(service.db, 4, "Siti");
  add_transaksi(service.db, 5, 3);
  add_transaksi(service.db, 6, 4);   // no instalments
  add_transaksi(service.db, 7, 42);  // its consumer does not exist
  // The three instalments differ in what they hang on: a complete contract, a contract without a
  // consumer, and no contract. The full listing sends the first two, because there an instalment
  // needs its contract but not the consumer.
  add_cicilan(service.db, 10, 5, 1);
  add_cicilan(service.db, 11, 7, 1);   // of the contract without consumer
  add_cicilan(service.db, 12, 99, 1);  // of no contract

  std::string all = get_json(service, "/transaksidetails/");
  // The 16 characters reach into the first contract, so this also shows that the first list is not
  // empty. It is an ASSERT, as a null reply would make the splitting below pointless.
  ASSERT_EQ(all.substr(0, 16), "{\"Transaksis\":[{") << all;
  // Cutting the reply between the lists lets each be counted alone, so an entry that landed in the
  // wrong list is noticed.
  auto split = all.find("],\"Transaksi_details\":[");
  ASSERT_NE(split, std::string::npos) << all;
  std::string contracts = all.substr(0, split), instalments = all.substr(split);
  EXPECT_EQ(occurrences(contracts, "\"Data_transaksi\""), 2) << all;
  EXPECT_NE(contracts.find(view_json(5, 3, "Budi")), std::string::npos) << all;
  EXPECT_NE(contracts.find(view_json(6, 4, "Siti")), std::string::npos) << all;
  // The pattern cannot match a contract, whose first key is Id_transaksi, so it counts instalments
  // only.
  EXPECT_EQ(occurrences(instalments, "{\"Id\":"), 2) << all;
  EXPECT_NE(instalments.find(cicilan_json(10, 5, 1)), std::string::npos) << all;
  EXPECT_NE(instalments.find(cicilan_json(11, 7, 1)), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 2), "]}");

  // For one consumer both lists narrow to that consumer: instalment 11 is gone, as its contract 7
  // belongs to 42. With one row on each side the whole text can be compared.
  EXPECT_EQ(get_json(service, "/transaksidetails/3"),
            "{\"Transaksis\":[" + view_json(5, 3, "Budi") + "],\"Transaksi_details\":[" + cicilan_json(10, 5, 1) +
                "]}");
  // Comparing two replies is enough here, since the plain 3 was checked in full just above.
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
  // Instalment 11 has a contract and would be listed on its own, but the contract list is empty
  // without consumer 42, and one empty list turns the whole reply into null.
  EXPECT_EQ(get_json(service, "/transaksidetails/"), "null");  // instalments, but no contract with its consumer
  // Now the opposite case: the new consumer completes contract 7, while the instalments are
  // emptied.
  service.db.sql("DELETE FROM transaksi_details");
  add_konsumen_row(service.db, 42, "Budi");
  EXPECT_EQ(get_json(service, "/transaksidetails/"), "null");  // a listed contract, but no instalment
  EXPECT_EQ(get_json(service, "/transaksidetails/42"), "null");
  // Adding this one instalment fills the second list, and the same request that gave null now
  // sends both.
  add_cicilan(service.db, 12, 7, 2);
  EXPECT_EQ(get_json(service, "/transaksidetails/42"),
            "{\"Transaksis\":[" + view_json(7, 42, "Budi") + "],\"Transaksi_details\":[" +
                cicilan_json(12, 7, 2) + "]}");
}

TEST(TransaksiDetailsReads, AFailedQueryRepliesErrorWith500) {
  Service service;
  add_konsumen_row(service.db, 3, "Budi");
  add_transaksi(service.db, 5, 3);
  // Consumer 3 has a contract, so the first list has a row to send when the second query fails.
  // The reply must be the error alone, not half a result.
  service.db.sql("DROP TABLE transaksi_details");  // the contracts still read, the instalments fail
  for (auto target : {"/transaksidetails/", "/transaksidetails/3"}) EXPECT_EQ(get_json(service, target, 500), "\"Error\"");
}

TEST(TransaksiDetailsWrites, ABodyThatFailsTheCheckGetsTheCheckTextAndWritesNothing) {
  Service service;
  // Contract 5 is not stored, which neither this insert nor the check minds.
  add_cicilan(service.db, 10, 5, 1);
  // Keys match regardless of case: id_transaksi satisfies the first rule, so the missing Cicilan
  // is what gets reported. A number in quotes counts as empty, and an array in place of an object
  // sets no member at all.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* reply;
  } cases[] = {
      {"POST", "/transaksidetails/", "", "\"Id_Transaksi Can not be empty\""},
      {"POST", "/transaksidetails/", "{}", "\"Id_Transaksi Can not be empty\""},
      {"POST", "/transaksidetails/", R"({"Bulan":1,"Cicilan":2})", "\"Id_Transaksi Can not be empty\""},
      {"POST", "/transaksidetails/", R"({"id_transaksi":5,"Bulan":1})", "\"Cicilan Can not be empty\""},
      {"PUT", "/transaksidetails/10", R"({"Id_Transaksi":5,"Bulan":"2","Cicilan":2})", "\"Bulan Can not be empty\""},
      {"PUT", "/transaksidetails/10", "[1,2]", "\"Id_Transaksi Can not be empty\""},
  };
  for (const auto& c : cases) {
    auto reply = service.request(c.method, c.target, {}, std::string_view(c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << c.body;
    EXPECT_EQ(reply->body, c.reply) << c.body;
  }
  // No row was added, and the old values with the old updated_date show that neither PUT reached
  // the table.
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM transaksi_details"), "1");
  EXPECT_EQ(stored(service.db, 10), "5|1|1500000");
  EXPECT_EQ(service.db.sql("SELECT updated_date = '2024-05-01 14:00:00+00' FROM transaksi_details"), "t");
}

TEST(TransaksiDetailsWrites, CreateStoresTheBodysInstalmentWithTheDatabasesIdAndFreshStamps) {
  Service service;
  // Taken from the database, whose clock also sets the upper bound, so both limits and the stamps
  // are comparable.
  std::string before = service.db.sql("SELECT clock_timestamp()");
  // Besides the ignored Id and Created_date, this body uses keys in odd case and a null time
  // stamp, all of which must still lead to a stored 5|3|2000000.
  auto reply = service.request("POST", "/transaksidetails/", {},
                               R"({"Id":99,"Created_date":"2001-01-01T00:00:00Z","id_transaksi":5,"BULAN":3,)"
                               R"("Cicilan":2000000,"Updated_date":null})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\"Successfully save data\"");
  // A single "1" means that one row was stored under the database's own number and not under 99.
  EXPECT_EQ(service.db.sql("SELECT string_agg(id::text, ',') FROM transaksi_details"), "1");
  EXPECT_EQ(stored(service.db, 1), "5|3|2000000");
  EXPECT_EQ(service.db.sql("SELECT created_date >= '" + before + "' AND created_date <= clock_timestamp() AND "
                           "updated_date >= '" + before + "' AND updated_date <= clock_timestamp() "
                           "FROM transaksi_details"),
            "t");
}

TEST(TransaksiDetailsWrites, UpdateReplacesTheInstalmentOfThePathIdAndKeepsItsCreationTime) {
  Service service;
  add_konsumen_row(service.db, 3, "Budi");
  add_transaksi(service.db, 5, 3);
  add_cicilan(service.db, 10, 5, 1);
  add_cicilan(service.db, 11, 5, 2);
  std::string before = service.db.sql("SELECT clock_timestamp()");
  // 010 must be read as decimal: taken as octal it would be 8 and find no row. The body's Id
  // points at instalment 11, which exists, so following it would change the wrong row. The reply
  // echoes 010 as sent.
  auto reply = service.request("PUT", "/transaksidetails/010", {}, instalment_body(R"("Id":11,)"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\"Successfully update data with id  =  010\"");
  EXPECT_EQ(stored(service.db, 10), "5|3|2000000");
  EXPECT_EQ(stored(service.db, 11), "5|2|1500000");
  // A creation time equal to the seeded one, with an update time inside the window of this test,
  // shows that the old row was changed and not replaced by a new one.
  EXPECT_EQ(service.db.sql("SELECT created_date = '2024-05-01 13:59:58.25+00' AND updated_date >= '" + before +
                           "' AND updated_date <= clock_timestamp() FROM transaksi_details WHERE id = 10"),
            "t");
  EXPECT_EQ(service.db.sql("SELECT updated_date = '2024-05-01 14:00:00+00' FROM transaksi_details WHERE id = 11"),
            "t");
}

TEST(TransaksiDetailsWrites, AnUpdateThatChangesNoRowRepliesNotFound) {
  Service service;
  add_konsumen_row(service.db, 3, "Budi");  // a GET on /transaksidetails/3 reads this consumer; a PUT does not
  add_transaksi(service.db, 5, 3);
  add_cicilan(service.db, 10, 5, 1);
  // 3 is a consumer's id and 5 a contract's, so a PUT that looked up either table would find
  // something. abc reads as 0, and the last value is beyond 32 bits; both end as 404 too.
  for (auto id : {"3", "5", "abc", "99999999999"}) {
    auto reply = service.request("PUT", std::string("/transaksidetails/") + id, {}, instalment_body());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404) << id;
    EXPECT_EQ(reply->body, "\"Data not found\"") << id;
  }
  EXPECT_EQ(stored(service.db, 10), "5|1|1500000");
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM transaksi_details"), "1");
}

TEST(TransaksiDetailsWrites, AValueBeyondItsColumnIsRefusedWithError500) {
  Service service;
  add_cicilan(service.db, 10, 5, 1);
  // The amount passes the check as a whole number other than zero but exceeds 2147483647, the
  // signed 32-bit limit. Instalment 10 exists, so the PUT gets as far as the write.
  for (auto [method, target] : {std::pair{"POST", "/transaksidetails/"}, std::pair{"PUT", "/transaksidetails/10"}}) {
    auto reply = service.request(method, target, {}, instalment_body("", "3000000000"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500) << method;
    EXPECT_EQ(reply->body, "\"Error\"") << method;
  }
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM transaksi_details"), "1");
  EXPECT_EQ(stored(service.db, 10), "5|1|1500000");
}

TEST(TransaksiDetailsWrites, ADatabaseOutOfReachGivesError500OnEveryRoute) {
  Service service;
  add_konsumen_row(service.db, 3, "Budi");
  add_transaksi(service.db, 5, 3);
  add_cicilan(service.db, 10, 5, 1);
  // Proves that the route works before the cut and leaves an open connection behind, which is what
  // the test then breaks.
  ASSERT_NE(get_json(service, "/transaksidetails/3"), "null");  // the pool holds a live connection
  // Barring comes before ending the sessions, so that an ended connection cannot simply be opened
  // again.
  service.db.sql("ALTER DATABASE " + service.db.name() + " ALLOW_CONNECTIONS false", true);
  service.db.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
                     service.db.name() + "'",
                 true);
  // Both writes carry bodies that pass the check, and the PUT names an existing row, so the lost
  // database is the only cause left for a 500.
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {{"GET", "/transaksidetails/", ""},
               {"GET", "/transaksidetails/3", ""},
               {"POST", "/transaksidetails/", instalment_body()},
               {"PUT", "/transaksidetails/10", instalment_body()}};
  for (const auto& c : cases) {
    auto reply = service.request(c.method, c.target, {}, c.body);
    ASSERT_TRUE(reply) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, 500) << c.method << " " << c.target;
    EXPECT_EQ(reply->body, "\"Error\"") << c.method << " " << c.target;
  }
  // Reopens the database for the test's own queries, which confirm that neither write got through.
  service.db.sql("ALTER DATABASE " + service.db.name() + " ALLOW_CONNECTIONS true", true);
  EXPECT_EQ(stored(service.db, 10), "5|1|1500000");
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM transaksi_details"), "1");
}
