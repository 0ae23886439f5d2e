// The ORM against a real PostgreSQL: table and free queries, mappings, stamping, times read back in the
// database zone.
#include <gtest/gtest.h>

#include "models/Konsumen.hpp"
#include "models/Transaksi.hpp"
#include "models/Transaksi_details.hpp"
#include "models/registry.hpp"
#include "platform/json/record.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/ormer.hpp"
#include "platform/orm/registry.hpp"
#include "platform/orm/schema.hpp"
#include "structs/GetAllTransaksi.hpp"
#include "support/database.hpp"

using namespace selatan;
using namespace std::chrono_literals;

namespace {

// A fresh database with the three tables, registered under an alias of its own, in the given zone.
class Orm : public ::testing::Test {
 protected:
  // The zone is set before the alias is registered because PostgreSQL applies ALTER DATABASE ...
  // SET only to sessions that start afterwards; connections opened earlier would keep the old
  // zone.
  void open(const std::string& zone = "UTC") {
    db.sql("ALTER DATABASE " + db.name() + " SET timezone = '" + zone + "'", true);
    for (const auto& m : {orm::model_info<models::Konsumens>(), orm::model_info<models::Transaksis>(),
                          orm::model_info<models::Transaksi_details>()})
      db.sql(orm::create_table_statement(m));
    alias = db.name();
    // A failed ASSERT returns from open() only, so the test body that called it still goes on.
    ASSERT_EQ(orm::register_database(alias, "postgres", db.conninfo()), std::nullopt);
  }
  // The birth date is filled in because date_birth is NOT NULL and an insert without it is
  // refused. Id and both stamps stay unset, which leaves them to insert().
  models::Konsumens konsumen(std::string email) {
    models::Konsumens k;
    k.Konsumen.Email = std::move(email);
    k.Date_birth = *parse_date("1990-05-17");
    return k;
  }
  tests::FreshDatabase db;
  std::string alias;
};

}  // namespace

TEST_F(Orm, ReadsBackDatesAsMidnightUtcShownInTheDatabaseZone) {
  // A date is read as midnight UTC and then shown in the database's zone, so the calendar day can
  // change: 1990-05-17T00:00Z is 07:00 the same day at +07:00, but 19:00 on the 16th at -05:00.
  struct Case {
    const char* zone;
    const char* date_birth;
  } cases[] = {{"Asia/Jakarta", "1990-05-17T07:00:00+07:00"},
               {"America/Bogota", "1990-05-16T19:00:00-05:00"},
               {"UTC", "1990-05-17T00:00:00Z"}};
  for (const auto& c : cases) {
    // The zone belongs to the database, so each case gets a database and alias of its own instead
    // of the fixture's.
    tests::FreshDatabase fresh;
    fresh.sql("ALTER DATABASE " + fresh.name() + " SET timezone = '" + c.zone + "'", true);
    fresh.sql(orm::create_table_statement(orm::model_info<models::Konsumens>()));
    // The explicit +00 offsets fix the stored instants, whatever zone the inserting session has.
    fresh.sql("INSERT INTO konsumens (date_birth, created_date, updated_date) VALUES ('1990-05-17', "
              "'2024-05-01 13:59:58.25+00', '2024-05-01 14:00:00+00')");
    ASSERT_EQ(orm::register_database(fresh.name(), "postgres", fresh.conninfo()), std::nullopt);
    auto rows = orm::Ormer(fresh.name()).all<models::Konsumens>("konsumens");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rfc3339(rows[0].Date_birth), c.date_birth) << c.zone;
    // The same instant, 13:59:58.25 UTC, is built by hand and placed in the case's zone, where
    // Jakarta shows 20:59:58.25. The quarter second checks that fractions survive the read.
    auto expected_created = Time::in_zone(Micros{date::sys_days{date::year{2024} / 5 / 1}} + 13h + 59min + 58s +
                                              250ms,
                                          find_zone(c.zone));
    EXPECT_EQ(rfc3339(rows[0].Created_date), rfc3339(expected_created)) << c.zone;
  }
}

TEST_F(Orm, TableQueriesResolveNamesAndFilterByFieldNameOrColumn) {
  open();
  orm::Ormer o(alias);
  // The keys come from a new sequence, so these rows get 1, 2 and 3 in this order; the filters
  // below rely on that.
  for (auto email : {"a@x.co", "b@x.co", "c@x.co"}) {
    auto k = konsumen(email);
    o.insert(k);
  }
  models::Transaksis t;
  t.Transaksi.No_kontrak = "K-7";
  o.insert(t);
  EXPECT_EQ(o.all<models::Konsumens>("konsumens").size(), 3u);
  EXPECT_EQ(o.all<models::Transaksis>("Transaksis").at(0).Transaksi.No_kontrak, "K-7");
  for (auto field : {"Id", "id"}) {
    auto rows = o.filter<models::Konsumens>("konsumens", field, int64_t{2});
    ASSERT_EQ(rows.size(), 1u) << field;
    EXPECT_EQ(rows[0].Konsumen.Email, "b@x.co");
  }
  EXPECT_EQ(o.filter<models::Konsumens>("konsumens", "Email", std::string("c@x.co")).at(0).Id, 3);
  try {
    // Konsumen is the member nested in the record, not a table. The message gives the looked-up
    // name in lower case.
    o.all<models::Konsumens>("Konsumen");
    FAIL();
  } catch (const orm::Error& e) {
    EXPECT_STREQ(e.what(), "<Ormer.QueryTable> table name: `konsumen` not exists");
  }
}

TEST_F(Orm, ATableQueryWithoutFilterReturnsEveryRow) {
  open();
  // The server generates the rows in one statement. A silent limit on unfiltered reads would show
  // up below as a count under 50000.
  db.sql("INSERT INTO konsumens (email, date_birth, created_date, updated_date) SELECT 'u' || g || '@x.co', "
         "'1990-01-01', now(), now() FROM generate_series(1, 50000) g");
  auto rows = orm::Ormer(alias).all<models::Konsumens>("konsumens");
  ASSERT_EQ(rows.size(), 50000u);
  EXPECT_EQ(rows.back().Konsumen.Email, "u50000@x.co");
}

TEST_F(Orm, StampsOnInsertAndKeepsTheCreationTimeOnUpdate) {
  open();
  orm::Ormer o(alias);
  // Taken before the insert as a lower bound for the stamps. The comparisons use the utc instants,
  // so the zone of either side plays no part.
  auto before = Time::now_local().utc;
  auto fresh = konsumen("a@x.co");
  o.insert(fresh);
  // insert() writes the generated key and both stamps back into the record it was given.
  EXPECT_EQ(fresh.Id, 1);
  EXPECT_GE(fresh.Created_date.utc, before);
  EXPECT_GE(fresh.Updated_date.utc, fresh.Created_date.utc);

  auto dated = konsumen("b@x.co");
  // A creation time that is already set is kept by the insert, while the unset Updated_date is
  // still stamped.
  dated.Created_date = *parse_rfc3339("2020-01-02T03:04:05Z");
  o.insert(dated);
  auto stored = o.filter<models::Konsumens>("konsumens", "id", dated.Id).at(0);
  EXPECT_EQ(rfc3339(stored.Created_date), "2020-01-02T03:04:05Z");
  EXPECT_GE(stored.Updated_date.utc, before);

  // An update writes every column but the key and the creation time.
  auto change = stored;
  change.Konsumen.Full_name = "Changed";
  // The creation time is cleared in the record only. If update() wrote that column, the row read
  // back below would no longer show 2020-01-02.
  change.Created_date = Time{};
  // This later bound lies after the insert, so the last check passes only if the update renewed
  // the stamp.
  auto mid = Time::now_local().utc;
  EXPECT_EQ(o.update(change), 1);
  stored = o.filter<models::Konsumens>("konsumens", "id", dated.Id).at(0);
  EXPECT_EQ(stored.Konsumen.Full_name, "Changed");
  EXPECT_EQ(rfc3339(stored.Created_date), "2020-01-02T03:04:05Z");
  EXPECT_GE(stored.Updated_date.utc, mid);

  models::Transaksis nobody;  // Id 0: no row has it
  // An update that matches no row returns 0; it neither throws nor inserts.
  EXPECT_EQ(o.update(nobody), 0);
}

TEST_F(Orm, InsertsAnExplicitKeyAndMovesTheSequencePastIt) {
  open();
  orm::Ormer o(alias);
  models::Transaksi_details d;
  d.Id = 40;
  // Had the sequence stayed at its start, the next insert would get 1, and a later one would
  // collide with key 40.
  EXPECT_EQ(o.insert(d), 40);
  models::Transaksi_details next;
  EXPECT_EQ(o.insert(next), 41);
}

TEST_F(Orm, PassesTheDatabasesRefusalsOn) {
  open();
  orm::Ormer o(alias);
  auto big = konsumen("a@x.co");
  // Above 2147483647, the largest PostgreSQL integer: the field can hold it, the column cannot.
  big.Konsumen.Salary = 3000000000;
  // EXPECT_THROW checks only the type, so the inner catch compares the text and rethrows for the
  // outer check.
  EXPECT_THROW(
      {
        try {
          o.insert(big);
        } catch (const orm::Error& e) {
          EXPECT_STREQ(e.what(), "ERROR: integer out of range (SQLSTATE 22003)");
          throw;
        }
      },
      orm::Error);
  models::Konsumens undated;
  EXPECT_THROW(o.insert(undated), orm::Error);  // date_birth is NOT NULL
  // The length of 3 keeps the NUL inside the string; without it the constructor would stop at "a",
  // a value that inserts normally.
  auto nul = konsumen(std::string("a\0b", 3));
  EXPECT_THROW(o.insert(nul), orm::Error);  // never stored cut short
  EXPECT_EQ(db.sql("SELECT count(*) FROM konsumens"), "0");
}

TEST_F(Orm, MapsViewRowsByColumnNameWithTheLastRepeatedLabelWinning) {
  open();
  // The two ids differ, 5 here and 9 below, so a mix-up between the tables shows in the result.
  db.sql("INSERT INTO konsumens (id, email, nik, full_name, salary, date_birth, created_date, updated_date) VALUES "
         "(5, 'k@x.co', 'N5', 'Kon', 700, '1990-01-01', now(), now())");
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, nama_aset, created_date, updated_date) VALUES "
         "(9, 5, 'K-9', 1200, 'Motor', now(), now())");
  // Both tables bring a column id, so the aliases carry the two keys apart. PostgreSQL folds the
  // unquoted Id_transaksi to lower case, and it still reaches its field.
  auto rows = orm::Ormer(alias).raw<structs::GetAllTransaksi>(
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
  auto details = orm::Ormer(alias).raw<models::Transaksi_details>("SELECT 1 AS id, 2 AS id, 3 AS bulan, 'x' AS other");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].Id, 2);
  // A column can fill a field of the nested struct, and the extra column other does not make the
  // mapping fail.
  EXPECT_EQ(details[0].Transaksi_detail.Bulan, 3);
}

TEST_F(Orm, StreamsRowsThroughOneRecordWithNullsReadAsZeroValues) {
  open();
  std::vector<std::string> seen;
  orm::Ormer(alias).each_raw<models::Konsumens>(
      "SELECT * FROM (VALUES (1, 'a@x.co', 10, DATE '1990-01-01'), (2, NULL, NULL, NULL), "
      "(3, 'c@x.co', 30, DATE '1991-01-01')) AS t(id, email, salary, date_birth) WHERE id > ? ORDER BY id",
      {int64_t{0}}, [&](const models::Konsumens& k) { seen.push_back(json::encode(k)); });
  // Each expectation starts from a new record, so a leftover value in any encoded field makes the
  // comparison fail.
  auto expected = [](int id, std::string email, int salary, const char* born) {
    models::Konsumens k;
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
  db.sql(orm::create_table_statement(orm::model_info<models::Konsumens>()));
  // open() is not used here because it registers without the limit of 1 passed as the last
  // argument.
  ASSERT_EQ(orm::register_database(db.name() + "_one", "postgres", db.conninfo(), 1), std::nullopt);
  orm::Ormer o(db.name() + "_one");
  for (int i = 0; i < 3; ++i) {
    auto k = konsumen("k" + std::to_string(i) + "@x.co");
    o.insert(k);
  }
  int rows = 0;
  // The callback's own exception must come out of each() with its type intact, and the count of 1
  // below shows that no further row is delivered after it.
  EXPECT_THROW(o.each<models::Konsumens>("konsumens",
                                         [&](const models::Konsumens&) {
                                           ++rows;
                                           throw std::runtime_error("enough");
                                         }),
               std::runtime_error);
  EXPECT_EQ(rows, 1);
  // Two of the three rows were never handed over. If their result were still pending on the only
  // connection, this query could not run properly.
  EXPECT_EQ(o.all<models::Konsumens>("konsumens").size(), 3u);
  EXPECT_EQ(o.filter<models::Konsumens>("konsumens", "email", std::string("k2@x.co")).size(), 1u);
}
