// Contracts over real HTTP against a real PostgreSQL: the listings with their consumers, the contract by id,
// the checks before any write, what create and update store, and the failure replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service.hpp"

using namespace selatan::tests;

namespace {

// ALTER DATABASE ... SET reaches only sessions opened after it, so it has to run in before_start.
// A connection the service already held would keep the old zone, and the expected +07:00 times
// would not match.
ServiceOptions in_jakarta() {
  return {.before_start = [](FreshDatabase& db) {
    db.sql("ALTER DATABASE " + db.name() + " SET timezone = 'Asia/Jakarta'", true);
  }};
}

void add_konsumen_row(const FreshDatabase& db, int id, const std::string& name) {
  add_konsumen(db, "id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth",
               std::to_string(id) + ", '" + name + "@example.test', 'nik-" + name + "', '" + name + "', '" + name +
                   " bin Ahmad', 'Jakarta', 5000000, 'k.jpg', 's.jpg', '1990-05-17'");
}

// Writes straight to the table, past the service and its checks, so id_konsumen may name a
// consumer that does not exist. The explicit id does not advance the table's own numbering: the
// first POST still gets id 1, so a test that expects a POST to store must not seed id 1. The fixed
// times let later queries prove that a row was left alone.
void add_transaksi(const FreshDatabase& db, int id, int id_konsumen, const std::string& kontrak) {
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
         "created_date, updated_date) VALUES (" +
         std::to_string(id) + ", " + std::to_string(id_konsumen) + ", '" + kontrak +
         "', 15000000, 250000, 12, 2, 'Motor <Honda>', '2024-05-01 13:59:58.25+00', '2024-05-01 14:00:00+00')");
}

std::string view_json(int id, int id_konsumen, const std::string& kontrak, const std::string& name) {
  return R"({"Data_transaksi":{"Id_transaksi":)" + std::to_string(id) + R"(,"Id_konsumen":)" +
         std::to_string(id_konsumen) + R"(,"No_kontrak":")" + kontrak +
         R"(","Otr":15000000,"Admin_fee":250000,"Jml_cicilan":12,"Jml_bunga":2,)"
         R"("Nama_aset":"Motor \u003cHonda\u003e"},"Data_konsumen":{"Konsumen_id":)" +
         std::to_string(id_konsumen) + R"(,"Email":")" + name + R"(@example.test","Nik":"nik-)" + name +
         R"(","Full_name":")" + name + R"(","Legal_name":")" + name +
         R"( bin Ahmad","Place_birth":"Jakarta","Salary":5000000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg"}})";
}

// A body that passes AllTransaksisCheck, with the given extra members in front.
std::string contract_body(const std::string& extra = "", const std::string& otr = "20000000") {
  // `extra` goes in right after the brace, so when it is not empty it must end with its own comma.
  // `otr` is raw JSON text, which lets a test send a number too large for an int.
  return "{" + extra + R"("Id_konsumen":3,"No_kontrak":"K-NEW","Otr":)" + otr +
         R"(,"Admin_fee":300000,"Jml_cicilan":24,"Jml_bunga":3,"Nama_aset":"Mobil"})";
}

// The stored contract of that id as text, or empty text when there is none.
std::string stored(const FreshDatabase& db, int id) {
  // The two time stamps are left out because they vary from run to run; tests query them apart. A
  // seeded row reads 3|K-001|15000000|250000|12|2|Motor <Honda>. concat_ws skips a NULL together
  // with its separator, so a missing value shows as a shorter text.
  return db.sql("SELECT concat_ws('|', id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset) "
                "FROM transaksis WHERE id = " +
                std::to_string(id));
}

}  // namespace

TEST(TransaksiReads, ListingsPairContractsWithTheirConsumersAndLeaveOutMissingOnes) {
  Service service(in_jakarta());
  add_konsumen_row(service.db, 3, "Budi");
  add_konsumen_row(service.db, 4, "Siti");  // no contracts
  add_transaksi(service.db, 5, 3, "K-005");
  add_transaksi(service.db, 6, 3, "K-006");
  add_transaksi(service.db, 7, 42, "K-ORPHAN");  // its consumer does not exist

  std::string all = get_json(service, "/transaksi/");
  // The count and the two searches together fix the content of the list without fixing its order.
  // Three contracts are stored and two are listed, as contract 7 has no consumer to be paired
  // with.
  EXPECT_EQ(occurrences(all, "\"Data_transaksi\""), 2) << all;
  EXPECT_NE(all.find(view_json(5, 3, "K-005", "Budi")), std::string::npos) << all;
  EXPECT_NE(all.find(view_json(6, 3, "K-006", "Budi")), std::string::npos) << all;
  EXPECT_EQ(all.find("K-ORPHAN"), std::string::npos) << all;
  EXPECT_EQ(all.front(), '[');

  std::string budi = get_json(service, "/transaksi/konsumen/3");
  EXPECT_EQ(occurrences(budi, "\"Data_transaksi\""), 2) << budi;
  EXPECT_NE(budi.find(view_json(6, 3, "K-006", "Budi")), std::string::npos) << budi;

  // The orphan is fetched by its own id, with the whole row and its times in the database zone.
  EXPECT_EQ(get_json(service, "/transaksi/7"),
            R"([{"Id":7,"Id_konsumen":42,"No_kontrak":"K-ORPHAN","Otr":15000000,"Admin_fee":250000,)"
            R"("Jml_cicilan":12,"Jml_bunga":2,"Nama_aset":"Motor \u003cHonda\u003e",)"
            R"("Created_date":"2024-05-01T20:59:58.25+07:00","Updated_date":"2024-05-01T21:00:00+07:00"}])");
  // Contract 7 does carry consumer id 42, yet without a consumer row the pairing yields nothing,
  // so the reply is null and not an empty array.
  EXPECT_EQ(get_json(service, "/transaksi/konsumen/42"), "null");
}

TEST(TransaksiReads, OneRowGivesAOneElementArrayAndNoRowGivesNull) {
  Service service;
  EXPECT_EQ(get_json(service, "/transaksi/"), "null");  // no contracts at all
  add_konsumen_row(service.db, 3, "Budi");
  add_konsumen_row(service.db, 4, "Siti");
  // A path value such as abc reads as 0, and this row makes 0 the id of a real consumer. It has no
  // contract, so that listing must still be null.
  add_konsumen_row(service.db, 0, "Nol");
  add_transaksi(service.db, 9, 77, "K-009");
  EXPECT_EQ(get_json(service, "/transaksi/"), "null");  // contracts whose consumers are all missing

  add_transaksi(service.db, 5, 3, "K-005");
  // Contract 9 is still stored without a consumer, so the full listing and the listing of consumer
  // 3 both come down to this one entry.
  const std::string one = "[" + view_json(5, 3, "K-005", "Budi") + "]";
  EXPECT_EQ(get_json(service, "/transaksi/"), one);
  // A plus sign and leading zeros are accepted, so +3 and 003 both find consumer 3. Text and a
  // number beyond 64 bits give null like an id without rows, not an error.
  struct Case {
    const char* target;
    bool found;
  } cases[] = {{"/transaksi/konsumen/3", true},  {"/transaksi/konsumen/+3", true}, {"/transaksi/konsumen/003", true},
               {"/transaksi/konsumen/4", false}, {"/transaksi/konsumen/99", false}, {"/transaksi/konsumen/abc", false},
               {"/transaksi/5", true},           {"/transaksi/05", true},          {"/transaksi/6", false},
               {"/transaksi/abc", false},        {"/transaksi/99999999999999999999", false}};
  for (const auto& c : cases) {
    std::string body = get_json(service, c.target);
    // The two routes differ in shape: a consumer's listing holds paired views, while a contract by
    // id is the bare row. Only its first nine characters, [{"Id":5, are compared, because this
    // database has no fixed zone and the time stamps that follow would depend on it.
    if (!c.found) EXPECT_EQ(body, "null") << c.target;
    else if (std::string(c.target).find("konsumen") != std::string::npos) EXPECT_EQ(body, one) << c.target;
    else EXPECT_EQ(body.substr(0, 9), "[{\"Id\":5,") << c.target;
  }
}

TEST(TransaksiReads, AFailedQueryRepliesErrorWith500) {
  Service service;
  // The order of the drops matters. Without consumers both listings fail while the contracts table
  // still stands; the contract by id does not need the consumers, so its own table has to go
  // before it can fail.
  service.db.sql("DROP TABLE konsumens");
  for (auto target : {"/transaksi/", "/transaksi/konsumen/1"}) EXPECT_EQ(get_json(service, target, 500), "\"Error\"");
  service.db.sql("DROP TABLE transaksis");
  EXPECT_EQ(get_json(service, "/transaksi/1", 500), "\"Error\"");
}

TEST(TransaksiWrites, ABodyThatFailsTheCheckGetsTheCheckTextAndWritesNothing) {
  Service service;
  add_transaksi(service.db, 1, 3, "K-001");
  // A refused body is answered with status 200 and the check's text. "yesterday" stops decoding
  // before Id_konsumen is reached, so its 3 is never seen. 1.0 does not count as a whole number.
  // The cut body is {"Id_konsumen":3,"No, 20 characters: broken JSON yields nothing at all, not
  // even the member that was complete.
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    const char* reply;
  } cases[] = {
      {"POST", "/transaksi/", "", "\"Id_konsumen Can not be empty\""},
      {"POST", "/transaksi/", "{}", "\"Id_konsumen Can not be empty\""},
      {"POST", "/transaksi/", R"({"Created_date":"yesterday","Id_konsumen":3})", "\"Id_konsumen Can not be empty\""},
      {"POST", "/transaksi/", R"({"Id_konsumen":3,"No_kontrak":"   "})", "\"No_kontrak Can not be empty\""},
      {"PUT", "/transaksi/1", R"({"Id_konsumen":3,"No_kontrak":"K","Otr":1,"Admin_fee":1,"Jml_cicilan":1,)"
                              R"("Jml_bunga":1.0,"Nama_aset":"Mobil"})",
       "\"Jml_bunga Can not be empty\""},
      {"PUT", "/transaksi/1", contract_body().substr(0, 20), "\"Id_konsumen Can not be empty\""},
  };
  for (const auto& c : cases) {
    auto reply = service.request(c.method, c.target, {}, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << c.body;
    EXPECT_EQ(reply->body, c.reply) << c.body;
  }
  // One row in the table rules out a stored POST. The unchanged columns and the old updated_date
  // rule out a PUT that wrote, even one that wrote equal values.
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM transaksis"), "1");
  EXPECT_EQ(stored(service.db, 1), "3|K-001|15000000|250000|12|2|Motor <Honda>");
  EXPECT_EQ(service.db.sql("SELECT updated_date = '2024-05-01 14:00:00+00' FROM transaksis"), "t");
}

TEST(TransaksiWrites, CreateStoresTheBodysContractWithTheDatabasesIdAndFreshStamps) {
  Service service;
  // The lower bound comes from the database's clock, the same one the queries below read, so a
  // clock difference between test and server cannot upset the comparison. The stamps of 2001 in
  // the body would fall below it.
  std::string before = service.db.sql("SELECT clock_timestamp()");
  auto reply = service.request(
      "POST", "/transaksi/", {},
      contract_body(R"("Id":99,"Created_date":"2001-01-01T00:00:00Z","Updated_date":"2001-01-01T00:00:00Z",)"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\"Successfully save data\"");
  // Aggregating the ids checks two things at once: the 99 of the body was ignored, and exactly one
  // row was added, since a second would give "1,2".
  EXPECT_EQ(service.db.sql("SELECT string_agg(id::text, ',') FROM transaksis"), "1");
  EXPECT_EQ(stored(service.db, 1), "3|K-NEW|20000000|300000|24|3|Mobil");
  EXPECT_EQ(service.db.sql("SELECT created_date >= '" + before + "' AND created_date <= clock_timestamp() AND "
                           "updated_date >= '" + before + "' AND updated_date <= clock_timestamp() FROM transaksis"),
            "t");
}

TEST(TransaksiWrites, TextThatLooksLikeSqlIsDataOnEveryPath) {
  Service service;
  add_konsumen_row(service.db, 3, "Budi");
  add_transaksi(service.db, 5, 3, "K-005");
  // In JSON the quote needs its escape: the text stored is K'); DROP TABLE transaksis; -- ? $1 "
  const std::string hostile = "K'); DROP TABLE transaksis; -- ? $1 \"";
  // In this raw string \" stays two characters, the JSON escape, whereas in `hostile` the same
  // spelling is one plain quote. Decoding the body must therefore give exactly `hostile`.
  const std::string body = R"({"Id_konsumen":3,"No_kontrak":"K'); DROP TABLE transaksis; -- ? $1 \"","Otr":1,)"
                           R"("Admin_fee":1,"Jml_cicilan":1,"Jml_bunga":1,"Nama_aset":"?"})";
  auto reply = service.request("POST", "/transaksi/", {}, body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  // The new row has id 1 although row 5 exists. The ? and $1 come back unchanged, so they were not
  // taken for parameter marks.
  EXPECT_EQ(service.db.sql("SELECT no_kontrak || '|' || nama_aset FROM transaksis WHERE id = 1"), hostile + "|?");
  // Path values are numbers or nothing: these read as 0 and touch no row.
  for (auto target : {"/transaksi/5%20OR%201=1", "/transaksi/5;DELETE%20FROM%20transaksis"}) {
    // Contract 5 exists, so a reader that took just the leading 5 of the path would update it and
    // reply 200. A 404 shows that the whole segment must be a number.
    reply = service.request("PUT", target, {}, contract_body());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404) << target;
  }
  EXPECT_EQ(get_json(service, "/transaksi/konsumen/3%20OR%201=1"), "null");
  // The seeded contract and the posted one: the table is still there and nothing was deleted.
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM transaksis"), "2");
  EXPECT_EQ(stored(service.db, 5), "3|K-005|15000000|250000|12|2|Motor <Honda>");
}

TEST(TransaksiWrites, UpdateReplacesTheContractOfThePathIdAndKeepsItsCreationTime) {
  Service service;
  add_transaksi(service.db, 7, 3, "K-007");
  add_transaksi(service.db, 8, 3, "K-008");
  std::string before = service.db.sql("SELECT clock_timestamp()");
  // The path and the body name different contracts that both exist, so using the body's Id would
  // show up as a change to row 8. The path 007 finds row 7, but the reply repeats the path text as
  // sent, with its zeros.
  auto reply = service.request("PUT", "/transaksi/007", {},
                               contract_body(R"("Id":8,"Created_date":"2001-01-01T00:00:00Z",)"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "\"Successfully update data with id  =  007\"");
  EXPECT_EQ(stored(service.db, 7), "3|K-NEW|20000000|300000|24|3|Mobil");
  EXPECT_EQ(stored(service.db, 8), "3|K-008|15000000|250000|12|2|Motor <Honda>");
  // The creation time must be the seeded one, neither the 2001 of the body nor the time of the
  // update; only updated_date moves to the present.
  EXPECT_EQ(service.db.sql("SELECT created_date = '2024-05-01 13:59:58.25+00' AND updated_date >= '" + before +
                           "' AND updated_date <= clock_timestamp() FROM transaksis WHERE id = 7"),
            "t");
  EXPECT_EQ(service.db.sql("SELECT updated_date = '2024-05-01 14:00:00+00' FROM transaksis WHERE id = 8"), "t");
}

TEST(TransaksiWrites, AnUpdateThatChangesNoRowRepliesNotFound) {
  Service service;
  add_transaksi(service.db, 7, 3, "K-007");
  // The ids cover a missing row, text, a negative number that must not lose its sign and hit row
  // 7, a number beyond 32 bits and one beyond 64 bits. Each is a plain 404, unlike a too large
  // number in the body, which gives 500.
  for (auto id : {"8", "abc", "-7", "99999999999", "99999999999999999999"}) {
    auto reply = service.request("PUT", std::string("/transaksi/") + id, {}, contract_body());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404) << id;
    EXPECT_EQ(reply->body, "\"Data not found\"") << id;
  }
  EXPECT_EQ(stored(service.db, 7), "3|K-007|15000000|250000|12|2|Motor <Honda>");
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM transaksis"), "1");
}

TEST(TransaksiWrites, AValueBeyondItsColumnIsRefusedWithError500) {
  Service service;
  add_transaksi(service.db, 7, 3, "K-007");
  // 3000000000 is above 2147483647, the largest signed 32-bit integer, but it is a whole number
  // other than zero and so passes the check; the refusal comes from the database. The PUT names a
  // row that exists, so that its failure cannot be a 404.
  for (auto [method, target] : {std::pair{"POST", "/transaksi/"}, std::pair{"PUT", "/transaksi/7"}}) {
    auto reply = service.request(method, target, {}, contract_body("", "3000000000"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500) << method;
    EXPECT_EQ(reply->body, "\"Error\"") << method;
  }
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM transaksis"), "1");
  EXPECT_EQ(stored(service.db, 7), "3|K-007|15000000|250000|12|2|Motor <Honda>");
}

TEST(TransaksiWrites, ADatabaseOutOfReachGivesError500OnEveryRoute) {
  Service service;
  add_konsumen_row(service.db, 3, "Budi");
  add_transaksi(service.db, 7, 3, "K-007");
  // This read must come first: it leaves the service with an open connection, so the requests
  // below meet one that has died and not merely a failed first connect.
  ASSERT_EQ(get_json(service, "/transaksi/7").substr(0, 9), "[{\"Id\":7,");  // the pool holds a live connection
  // New connections are barred before the old ones are ended. The other way round, the service
  // could reconnect between the two statements. PostgreSQL refuses this statement for the database
  // the session itself is connected to.
  service.db.sql("ALTER DATABASE " + service.db.name() + " ALLOW_CONNECTIONS false", true);
  service.db.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
                     service.db.name() + "'",
                 true);
  // The write bodies are valid on purpose: a body that failed the check would be answered with 200
  // without touching the database.
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {{"GET", "/transaksi/", ""},          {"GET", "/transaksi/7", ""},
               {"GET", "/transaksi/konsumen/3", ""}, {"POST", "/transaksi/", contract_body()},
               {"PUT", "/transaksi/7", contract_body()}};
  for (const auto& c : cases) {
    auto reply = service.request(c.method, c.target, {}, c.body);
    ASSERT_TRUE(reply) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, 500) << c.method << " " << c.target;
    EXPECT_EQ(reply->body, "\"Error\"") << c.method << " " << c.target;
  }
  // Connections must be allowed again before the queries below can reach this database to show
  // that the failed writes left no trace.
  service.db.sql("ALTER DATABASE " + service.db.name() + " ALLOW_CONNECTIONS true", true);
  EXPECT_EQ(stored(service.db, 7), "3|K-007|15000000|250000|12|2|Motor <Honda>");
  EXPECT_EQ(service.db.sql("SELECT count(*) FROM transaksis"), "1");
}
