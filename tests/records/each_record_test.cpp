// The blocking read of a record's table against a real PostgreSQL: times read back in the database's zone, every
// row of a large table, and a reader that gives up midway.
#include <gtest/gtest.h>

#include <stdexcept>

#include "konsumen/records.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/each_record.hpp"
#include "platform/orm/schema.hpp"
#include "support/database.hpp"

using namespace selatan;
using namespace std::chrono_literals;

namespace {

// A fresh database with the consumers' table, in the given zone.
class EachRecord : public ::testing::Test {
 protected:
  // PostgreSQL applies a database's zone setting only to sessions that start afterwards, so this
  // has to run before `opened` makes its connections.
  static void make_table(const tests::FreshDatabase& fresh, const std::string& zone = "UTC") {
    fresh.sql("ALTER DATABASE " + fresh.name() + " SET timezone = '" + zone + "'", true);
    // The table is made from the record's own model, so its columns follow the record when that
    // changes.
    fresh.sql(orm::create_table_statement(orm::model_info<konsumen::Konsumens>()));
  }
  // Gives null after recording a failure, because gtest's fatal assertions can't be used in a
  // function that returns a value. Callers have to check the pointer before using it.
  static std::unique_ptr<orm::Database> opened(const tests::FreshDatabase& fresh, std::size_t connections = 4) {
    auto opened = orm::Database::open(fresh.name(), fresh.conninfo(), connections);
    EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error());
    return opened ? std::move(*opened) : nullptr;
  }
  // Copies each row out of the callback. A failed read is recorded but doesn't stop the test, and
  // the rows seen until then are returned, so callers should assert the size before indexing.
  static std::vector<konsumen::Konsumens> read_all(const orm::Database& database) {
    std::vector<konsumen::Konsumens> rows;
    auto read = orm::each_record<konsumen::Konsumens>(database, [&](const konsumen::Konsumens& k) {
      rows.push_back(k);
    });
    EXPECT_TRUE(read.ok()) << (read ? "" : read.error());
    return rows;
  }
  // What the read gives once the table is made in the zone and the insert has run.
  static std::vector<konsumen::Konsumens> read_after(const tests::FreshDatabase& fresh, const std::string& insert,
                                                     const std::string& zone = "UTC") {
    // The order matters: zone and table first, then the insert, and the connections last so that
    // they start in the new zone.
    make_table(fresh, zone);
    fresh.sql(insert);
    auto database = opened(fresh);
    return database ? read_all(*database) : std::vector<konsumen::Konsumens>{};
  }
  // gtest builds a new fixture for each test, so tests don't see each other's tables.
  tests::FreshDatabase db;
};

}  // namespace

TEST_F(EachRecord, ReadsBackDatesAsMidnightUtcShownInTheDatabaseZone) {
  struct Case {
    const char* zone;
    const char* date_birth;
  } cases[] = {{"Asia/Jakarta", "1990-05-17T07:00:00+07:00"},
               {"America/Bogota", "1990-05-16T19:00:00-05:00"},
               {"UTC", "1990-05-17T00:00:00Z"}};
  for (const auto& c : cases) {
    // The zone belongs to the database, so each case gets one of its own instead of changing the
    // fixture's.
    tests::FreshDatabase fresh;
    auto rows = read_after(fresh,
                           "INSERT INTO konsumens (date_birth, created_date, updated_date) VALUES ('1990-05-17', "
                           "'2024-05-01 13:59:58.25+00', '2024-05-01 14:00:00+00')",
                           c.zone);
    ASSERT_EQ(rows.size(), 1u) << c.zone;
    EXPECT_EQ(rfc3339(rows[0].Date_birth).value(), c.date_birth) << c.zone;
    // The inserted time carries `+00`, so the instant is the same in every zone and only the
    // offset shown differs. Comparing RFC 3339 texts checks both, and the quarter second checks
    // that fractions survive.
    auto expected_created = Time::in_zone(Micros{date::sys_days{date::year{2024} / 5 / 1}} + 13h + 59min + 58s +
                                              250ms,
                                          find_zone(c.zone).value());
    EXPECT_EQ(rfc3339(rows[0].Created_date).value(), rfc3339(expected_created).value()) << c.zone;
  }
}

TEST_F(EachRecord, ReadsEveryRowOfALargeTable) {
  auto rows = read_after(db, "INSERT INTO konsumens (email, date_birth, created_date, updated_date) SELECT 'u' || g "
                            "|| '@x.co', '1990-01-01', now(), now() FROM generate_series(1, 50000) g");
  ASSERT_EQ(rows.size(), 50000u);
  // With the count, the last address shows that the end of a long result arrives with its values
  // intact.
  EXPECT_EQ(rows.back().Konsumen.Email, "u50000@x.co");
}

TEST_F(EachRecord, AReaderThatGivesUpMidwayLeavesTheConnectionUsable) {
  // One pooled connection: the read after the abandoned one runs on it.
  make_table(db);
  for (int i = 0; i < 3; ++i)
    db.sql("INSERT INTO konsumens (email, date_birth, created_date, updated_date) VALUES ('k" + std::to_string(i) +
           "@x.co', '1990-05-17', now(), now())");
  auto one_connection = opened(db, 1);
  ASSERT_TRUE(one_connection);
  int rows = 0;
  // The callback's exception passes through `each_record` to the caller and is not turned into an
  // error result.
  EXPECT_THROW((void)orm::each_record<konsumen::Konsumens>(*one_connection,
                                                           [&](const konsumen::Konsumens&) {
                                                             ++rows;
                                                             throw std::runtime_error("enough");
                                                           }),
               std::runtime_error);
  // The callback isn't called again after it throws, although two rows are left.
  EXPECT_EQ(rows, 1);
  // With a pool of one there is no other connection to fall back on. Unread rows of the abandoned
  // query must be gone by now, or this read would fail or hang.
  auto again = read_all(*one_connection);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2].Konsumen.Email, "k2@x.co");
}

TEST_F(EachRecord, FailsWithTheDatabasesText) {
  // `make_table` is deliberately not called: opening succeeds without the table, and the failure
  // appears only when the query runs. It comes back as a result, not as an exception, with the
  // server's message and its SQLSTATE.
  auto database = opened(db);
  ASSERT_TRUE(database);
  auto read = orm::each_record<konsumen::Konsumens>(*database, [](const konsumen::Konsumens&) {});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "ERROR: relation \"konsumens\" does not exist (SQLSTATE 42P01)");
}
