// The ORM against a real PostgreSQL: table and free queries, mappings, stamping, times read back in the
// database zone.
#include <gtest/gtest.h>

#include "konsumen/records.hpp"
#include "sample_konsumen.hpp"
#include "platform/json/record.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/ormer.hpp"
#include "platform/orm/schema.hpp"
#include "support/database.hpp"
#include "transaksi/listing.hpp"
#include "transaksi/records.hpp"
#include "transaksi_detail/records.hpp"

using namespace selatan;
using namespace std::chrono_literals;

namespace {

// A fresh database with the three tables, opened in the given zone.
class Orm : public ::testing::Test {
 protected:
  // Tests call this themselves, because the fixture has no SetUp; until then database is null. The
  // zone is set before the pool is opened: ALTER DATABASE ... SET reaches only sessions that start
  // afterwards, so connections opened earlier would keep the old zone.
  void open(const std::string& zone = "UTC") {
    db.sql("ALTER DATABASE " + db.name() + " SET timezone = '" + zone + "'", true);
    for (const auto& m : {orm::model_info<konsumen::Konsumens>(), orm::model_info<transaksi::Transaksis>(),
                          orm::model_info<transaksi_detail::Transaksi_details>()})
      db.sql(orm::create_table_statement(m));
    database = opened(db);
  }
  // Takes the database as an argument so that a test can open one of its own beside the fixture's.
  // ASSERT needs a void function, so a failure to open is recorded with EXPECT and null is
  // returned.
  static std::unique_ptr<orm::Database> opened(const tests::FreshDatabase& fresh, std::size_t connections = 4) {
    auto opened = orm::Database::open(fresh.name(), fresh.conninfo(), connections);
    EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error());
    return opened ? std::move(*opened) : nullptr;
  }
  // Declared before database, so it is destroyed after it: the pool goes away before the database
  // it is connected to.
  tests::FreshDatabase db;
  std::unique_ptr<orm::Database> database;
};

}  // namespace

TEST_F(Orm, ReadsBackDatesAsMidnightUtcShownInTheDatabaseZone) {
  // Midnight UTC on 17 May 1990 is 07:00 the same day at +07:00, but 19:00 on 16 May at -05:00, so
  // in Bogota the day shown is the one before the stored date.
  struct Case {
    const char* zone;
    const char* date_birth;
  } cases[] = {{"Asia/Jakarta", "1990-05-17T07:00:00+07:00"},
               {"America/Bogota", "1990-05-16T19:00:00-05:00"},
               {"UTC", "1990-05-17T00:00:00Z"}};
  for (const auto& c : cases) {
    tests::FreshDatabase fresh;
    fresh.sql("ALTER DATABASE " + fresh.name() + " SET timezone = '" + c.zone + "'", true);
    fresh.sql(orm::create_table_statement(orm::model_info<konsumen::Konsumens>()));
    // Inserted with plain SQL, so the ORM's stamping has no part in what is read back. The +00
    // offsets fix the instants whatever the session's zone is.
    fresh.sql("INSERT INTO konsumens (date_birth, created_date, updated_date) VALUES ('1990-05-17', "
              "'2024-05-01 13:59:58.25+00', '2024-05-01 14:00:00+00')");
    auto fresh_database = opened(fresh);
    ASSERT_TRUE(fresh_database);
    auto rows = orm::Ormer(*fresh_database).all<konsumen::Konsumens>().value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rfc3339(rows[0].Date_birth), c.date_birth) << c.zone;
    // The same instant moved into the case's zone: 13:59:58.25 UTC shows as 20:59:58.25 in Jakarta
    // and 08:59:58.25 in Bogota. The quarter second checks that fractions survive the reading.
    auto expected_created = Time::in_zone(Micros{date::sys_days{date::year{2024} / 5 / 1}} + 13h + 59min + 58s +
                                              250ms,
                                          find_zone(c.zone).value());
    EXPECT_EQ(rfc3339(rows[0].Created_date), rfc3339(expected_created)) << c.zone;
  }
}

TEST_F(Orm, TableQueriesResolveNamesAndFilterByFieldNameOrColumn) {
  open();
  orm::Ormer o(*database);
  // The table is new, so the sequence hands out 1, 2 and 3 in this order; the checks for keys 2
  // and 3 below rest on that.
  for (auto email : {"a@x.co", "b@x.co", "c@x.co"}) {
    auto k = tests::sample_konsumen(email);
    ASSERT_TRUE(o.insert(k).ok());
  }
  transaksi::Transaksis t;
  t.Transaksi.No_kontrak = "K-7";
  ASSERT_TRUE(o.insert(t).ok());
  EXPECT_EQ(o.all<konsumen::Konsumens>().value().size(), 3u);
  EXPECT_EQ(o.all<transaksi::Transaksis>().value().at(0).Transaksi.No_kontrak, "K-7");
  for (auto field : {"Id", "id"}) {
    auto rows = o.filter<konsumen::Konsumens>(field, int64_t{2}).value();
    ASSERT_EQ(rows.size(), 1u) << field;
    EXPECT_EQ(rows[0].Konsumen.Email, "b@x.co");
  }
  EXPECT_EQ(o.filter<konsumen::Konsumens>("Email", std::string("c@x.co")).value().at(0).Id, 3);
  auto unknown = o.filter<konsumen::Konsumens>("Nope", int64_t{1});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "wrong field/column name `Nope`");
}

TEST_F(Orm, ATableQueryWithoutFilterReturnsEveryRow) {
  open();
  db.sql("INSERT INTO konsumens (email, date_birth, created_date, updated_date) SELECT 'u' || g || '@x.co', "
         "'1990-01-01', now(), now() FROM generate_series(1, 50000) g");
  auto rows = orm::Ormer(*database).all<konsumen::Konsumens>().value();
  ASSERT_EQ(rows.size(), 50000u);
  EXPECT_EQ(rows.back().Konsumen.Email, "u50000@x.co");
}

TEST_F(Orm, StampsOnInsertAndKeepsTheCreationTimeOnUpdate) {
  open();
  orm::Ormer o(*database);
  auto before = Time::now_local().utc;
  auto fresh = tests::sample_konsumen("a@x.co");
  // insert takes the record by reference and writes the new key and both stamps back into it,
  // which is why fresh is checked here without a read.
  ASSERT_TRUE(o.insert(fresh).ok());
  EXPECT_EQ(fresh.Id, 1);
  EXPECT_GE(fresh.Created_date.utc, before);
  EXPECT_GE(fresh.Updated_date.utc, fresh.Created_date.utc);

  auto dated = tests::sample_konsumen("b@x.co");
  // A creation time that is already set is kept; only the zero Time is replaced with the current
  // one. The update stamp is set either way.
  dated.Created_date = *parse_rfc3339("2020-01-02T03:04:05Z");
  ASSERT_TRUE(o.insert(dated).ok());
  auto stored = o.filter<konsumen::Konsumens>("id", dated.Id).value().at(0);
  EXPECT_EQ(rfc3339(stored.Created_date), "2020-01-02T03:04:05Z");
  EXPECT_GE(stored.Updated_date.utc, before);

  // An update writes every column but the key and the creation time.
  auto change = stored;
  change.Konsumen.Full_name = "Changed";
  // If the update wrote this column, the stored time would turn into the zero value and the check
  // against 2020 below would fail.
  change.Created_date = Time{};
  auto mid = Time::now_local().utc;
  EXPECT_EQ(o.update(change).value(), 1);
  stored = o.filter<konsumen::Konsumens>("id", dated.Id).value().at(0);
  EXPECT_EQ(stored.Konsumen.Full_name, "Changed");
  EXPECT_EQ(rfc3339(stored.Created_date), "2020-01-02T03:04:05Z");
  EXPECT_GE(stored.Updated_date.utc, mid);

  transaksi::Transaksis nobody;  // Id 0: no row has it
  EXPECT_EQ(o.update(nobody).value(), 0);
}

TEST_F(Orm, InsertsAnExplicitKeyAndMovesTheSequencePastIt) {
  open();
  orm::Ormer o(*database);
  transaksi_detail::Transaksi_details d;
  // A key other than 0 is written as given, while Id 0 asks the sequence for one. Had the sequence
  // stayed where it was, next would get 1, not 41.
  d.Id = 40;
  EXPECT_EQ(o.insert(d).value(), 40);
  transaksi_detail::Transaksi_details next;
  EXPECT_EQ(o.insert(next).value(), 41);
}

TEST_F(Orm, PassesTheDatabasesRefusalsOn) {
  open();
  orm::Ormer o(*database);
  auto big = tests::sample_konsumen("a@x.co");
  // 3000000000 fits the record's field but exceeds 2147483647, the top of PostgreSQL's integer, so
  // the refusal comes from the server.
  big.Konsumen.Salary = 3000000000;
  auto refused = o.insert(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "ERROR: integer out of range (SQLSTATE 22003)");
  konsumen::Konsumens undated;
  EXPECT_FALSE(o.insert(undated).ok());  // date_birth is NOT NULL
  // The length is given because a std::string built from the bare literal would end at the NUL and
  // hold just "a".
  auto nul = tests::sample_konsumen(std::string("a\0b", 3));
  EXPECT_FALSE(o.insert(nul).ok());  // never stored cut short
  EXPECT_EQ(db.sql("SELECT count(*) FROM konsumens"), "0");
}

TEST_F(Orm, MapsViewRowsByColumnNameWithTheLastRepeatedLabelWinning) {
  open();
  db.sql("INSERT INTO konsumens (id, email, nik, full_name, salary, date_birth, created_date, updated_date) VALUES "
         "(5, 'k@x.co', 'N5', 'Kon', 700, '1990-01-01', now(), now())");
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, nama_aset, created_date, updated_date) VALUES "
         "(9, 5, 'K-9', 1200, 'Motor', now(), now())");
  // The join yields two columns named id, 9 from transaksis and 5 from konsumens. The aliases give
  // each key a label of its own, and the different numbers show at once if the two get mixed up.
  auto rows = *orm::Ormer(*database).raw<transaksi::ContractWithKonsumen>(
      "Select transaksis.*,konsumens.*,transaksis.id_konsumen as konsumen_id, transaksis.id as Id_transaksi FROM "
      "konsumens join transaksis on transaksis.id_konsumen = konsumens.id where konsumens.id = ?",
      {int64_t{5}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::encode(rows[0]),
            R"({"Data_transaksi":{"Id_transaksi":9,"Id_konsumen":5,"No_kontrak":"K-9","Otr":1200,"Admin_fee":0,)"
            R"("Jml_cicilan":0,"Jml_bunga":0,"Nama_aset":"Motor"},"Data_konsumen":{"Konsumen_id":5,)"
            R"("Email":"k@x.co","Nik":"N5","Full_name":"Kon","Legal_name":"","Place_birth":"","Salary":700,)"
            R"("Foto_ktp":"","Foto_selfie":""}})");
  // Two columns labelled id: every Id takes the second.
  auto details =
      *orm::Ormer(*database).raw<transaksi_detail::Transaksi_details>("SELECT 1 AS id, 2 AS id, 3 AS bulan, 'x' AS other");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].Id, 2);
  EXPECT_EQ(details[0].Transaksi_detail.Bulan, 3);
}

TEST_F(Orm, StreamsRowsThroughOneRecordWithNullsReadAsZeroValues) {
  open();
  std::vector<std::string> seen;
  auto streamed = orm::Ormer(*database).each_raw<konsumen::Konsumens>(
      "SELECT * FROM (VALUES (1, 'a@x.co', 10, DATE '1990-01-01'), (2, NULL, NULL, NULL), "
      "(3, 'c@x.co', 30, DATE '1991-01-01')) AS t(id, email, salary, date_birth) WHERE id > ? ORDER BY id",
      {int64_t{0}}, [&](const konsumen::Konsumens& k) { seen.push_back(json::encode(k)); });
  ASSERT_TRUE(streamed.ok());
  auto expected = [](int id, std::string email, int salary, const char* born) {
    konsumen::Konsumens k;
    k.Id = id;
    k.Konsumen.Email = std::move(email);
    k.Konsumen.Salary = salary;
    if (born) k.Date_birth = *parse_date(born);
    return json::encode(k);
  };
  EXPECT_EQ(seen, (std::vector<std::string>{expected(1, "a@x.co", 10, "1990-01-01"), expected(2, "", 0, nullptr),
                                            expected(3, "c@x.co", 30, "1991-01-01")}));
}

TEST_F(Orm, AReaderThatGivesUpMidwayLeavesTheConnectionUsable) {
  // One pooled connection: the query after the abandoned one runs on it.
  db.sql("ALTER DATABASE " + db.name() + " SET timezone = 'UTC'", true);
  db.sql(orm::create_table_statement(orm::model_info<konsumen::Konsumens>()));
  auto one_connection = opened(db, 1);
  ASSERT_TRUE(one_connection);
  orm::Ormer o(*one_connection);
  for (int i = 0; i < 3; ++i) {
    auto k = tests::sample_konsumen("k" + std::to_string(i) + "@x.co");
    ASSERT_TRUE(o.insert(k).ok());
  }
  int rows = 0;
  // The callback's exception passes out through each, and no further row is delivered after it,
  // hence the count of 1.
  EXPECT_THROW((void)o.each<konsumen::Konsumens>([&](const konsumen::Konsumens&) {
    ++rows;
    throw std::runtime_error("enough");
  }),
               std::runtime_error);
  EXPECT_EQ(rows, 1);
  // Rows of the abandoned query left on the connection would spoil this one.
  EXPECT_EQ(o.all<konsumen::Konsumens>().value().size(), 3u);
  EXPECT_EQ(o.filter<konsumen::Konsumens>("email", std::string("k2@x.co")).value().size(), 1u);
}
