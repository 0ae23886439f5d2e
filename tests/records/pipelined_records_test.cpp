// The records' queries and writes over the pipelined connections against a real PostgreSQL: statements, stamps,
// keys, mappings by column name and failure texts, and what the blocking read of the nightly job reads back.
#include <gtest/gtest.h>

#include "konsumen/records.hpp"
#include "sample_konsumen.hpp"
#include "platform/json/record.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/each_record.hpp"
#include "platform/orm/schema.hpp"
#include "platform/pg/loop.hpp"
#include "platform/pg/records.hpp"
#include "transaksi/listing.hpp"
#include "transaksi/records.hpp"
#include "transaksi_detail/records.hpp"

using namespace selatan;
using boost::asio::awaitable;

namespace {

// Two ways lead into one test database: the pipelined connections that the tests exercise, and a
// blocking Database that gives pg::Records its zone and reads back what was written.
class PipelinedRecords : public ::testing::Test {
 protected:
  // The zone is set before the blocking Database opens, since ALTER DATABASE reaches only new
  // sessions. Jakarta rather than UTC makes a lost zone visible: its times print with +07:00. A
  // failed ASSERT in SetUp keeps the test body from running, so the tests can use blocking without
  // a check.
  void SetUp() override {
    db.sql("ALTER DATABASE " + db.name() + " SET timezone = 'Asia/Jakarta'", true);
    for (const auto& m : {orm::model_info<konsumen::Konsumens>(), orm::model_info<transaksi::Transaksis>(),
                          orm::model_info<transaksi_detail::Transaksi_details>()})
      db.sql(orm::create_table_statement(m));
    auto opened = orm::Database::open(db.name(), db.conninfo(), 1);
    ASSERT_TRUE(opened.ok());
    blocking = std::move(*opened);
  }

  // Every consumer as the blocking read of the nightly job reads it.
  std::vector<konsumen::Konsumens> read_blocking() const {
    std::vector<konsumen::Konsumens> rows;
    auto read = orm::each_record<konsumen::Konsumens>(*blocking, [&](const konsumen::Konsumens& k) {
      rows.push_back(k);
    });
    EXPECT_TRUE(read.ok()) << (read ? "" : read.error());
    return rows;
  }

  // The records of a free query with "?" placeholders.
  template <class R>
  std::vector<R> read_raw(const std::string& sql, const std::vector<orm::Value>& args = {}) {
    std::vector<R> rows;
    // The coroutine fills rows through a reference, which works because run_until_done returns
    // only after the coroutine has ended.
    tests::run_until_done([&](boost::asio::any_io_executor) -> awaitable<void> {
      pg::Records records(connections, blocking->zone);
      auto keep = [&](const R& r) { rows.push_back(r); };
      auto read = co_await records.each_raw<R>(sql, args, keep);
      // EXPECT and not ASSERT inside the coroutines: ASSERT leaves with a plain return, which a
      // coroutine can't contain. Where later lines need the value, the tests check it again and
      // leave with co_return.
      EXPECT_TRUE(read.ok()) << (read ? "" : read.error());
    });
    return rows;
  }

  tests::FreshDatabase db;
  std::unique_ptr<orm::Database> blocking;
  // Built from db when the fixture is constructed, so it must be declared after db; it is also
  // destroyed before it.
  pg::ThreadConnections connections{tests::settings_for(db), 2};
};

}  // namespace

TEST_F(PipelinedRecords, WritesStampKeysAndCountChangedRows) {
  // Lives outside the coroutine, because insert writes the key and stamps into it and the last
  // check compares its creation time with the stored row.
  auto first = tests::sample_konsumen("a@x.co");
  tests::run_until_done([&](boost::asio::any_io_executor) -> awaitable<void> {
    pg::Records records(connections, blocking->zone);
    auto before = Time::now_local().utc;
    auto inserted = co_await records.insert(first);
    EXPECT_EQ(inserted.value(), 1);
    EXPECT_EQ(first.Id, 1);
    EXPECT_GE(first.Created_date.utc, before);

    transaksi_detail::Transaksi_details keyed;
    // The key given by hand must push the sequence on: the next record, with Id 0, gets 41 and not
    // 1.
    keyed.Id = 40;
    auto keyed_id = co_await records.insert(keyed);
    EXPECT_EQ(keyed_id.value(), 40);
    transaksi_detail::Transaksi_details next;
    auto next_id = co_await records.insert(next);
    EXPECT_EQ(next_id.value(), 41);

    auto change = first;
    change.Konsumen.Full_name = "Changed";
    // Cleared in the copy only; first keeps the real stamp, so the comparison at the end fails if
    // update writes the column.
    change.Created_date = Time{};
    auto changed = co_await records.update(change);
    EXPECT_EQ(changed.value(), 1);
    transaksi::Transaksis nobody;
    auto unchanged = co_await records.update(nobody);
    EXPECT_EQ(unchanged.value(), 0);
  });
  // What the blocking read reads back is what was written.
  auto stored = read_blocking();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Konsumen.Full_name, "Changed");
  // Exact equality is possible because PostgreSQL keeps microseconds: a stamp with finer digits in
  // memory would differ from the stored one.
  EXPECT_EQ(stored[0].Created_date.utc, first.Created_date.utc);
}

TEST_F(PipelinedRecords, StampsOnInsertAndKeepsTheCreationTimeOnUpdate) {
  const auto before = Time::now_local().utc;
  konsumen::Konsumens fresh = tests::sample_konsumen("a@x.co");
  konsumen::Konsumens dated = tests::sample_konsumen("b@x.co");
  dated.Created_date = *parse_rfc3339("2020-01-02T03:04:05Z");
  Time mid;
  tests::run_until_done([&](boost::asio::any_io_executor) -> awaitable<void> {
    pg::Records records(connections, blocking->zone);
    auto fresh_id = co_await records.insert(fresh);
    EXPECT_EQ(fresh_id.value(), 1);
    EXPECT_GE(fresh.Created_date.utc, before);
    EXPECT_GE(fresh.Updated_date.utc, fresh.Created_date.utc);
    auto dated_id = co_await records.insert(dated);
    EXPECT_EQ(dated_id.value(), 2);
    EXPECT_EQ(dated.Created_date.utc, parse_rfc3339("2020-01-02T03:04:05Z")->utc);
    EXPECT_GE(dated.Updated_date.utc, before);

    // An update writes every column but the key and the creation time, and stamps the update's time.
    auto change = dated;
    change.Konsumen.Full_name = "Changed";
    change.Created_date = Time{};
    // Taken between insert and update and declared outside the coroutine, so that the check after
    // the run can tell the update's stamp from the insert's.
    mid = Time::now_local();
    auto changed = co_await records.update(change);
    EXPECT_EQ(changed.value(), 1);
  });
  auto stored = read_blocking();
  ASSERT_EQ(stored.size(), 2u);
  // Position 0 stands for key 1 and position 1 for key 2, so the read is expected to return rows
  // in key order.
  EXPECT_EQ(stored[0].Created_date.utc, fresh.Created_date.utc);
  EXPECT_EQ(stored[1].Konsumen.Full_name, "Changed");
  EXPECT_EQ(stored[1].Created_date.utc, parse_rfc3339("2020-01-02T03:04:05Z")->utc);
  EXPECT_GE(stored[1].Updated_date.utc, mid.utc);
}

// A value the database refuses fails the write with the database's text; a NUL inside a text is refused before
// anything is sent, so that no text is ever stored cut short.
TEST_F(PipelinedRecords, PassesTheDatabasesRefusalsOn) {
  struct Case {
    const char* what;
    konsumen::Konsumens record;
    const char* text;  // the refusal's exact text, where it is checked
  };
  auto big = tests::sample_konsumen("a@x.co");
  big.Konsumen.Salary = 3000000000;
  const Case cases[] = {
      {"a salary beyond integer", big, "ERROR: integer out of range (SQLSTATE 22003)"},
      {"no birth date (NOT NULL)", konsumen::Konsumens{}, nullptr},
      {"a NUL inside a text", tests::sample_konsumen(std::string("a\0b", 3)),
       "invalid byte sequence for encoding \"UTF8\": 0x00"},
  };
  tests::run_until_done([&](boost::asio::any_io_executor) -> awaitable<void> {
    pg::Records records(connections, blocking->zone);
    for (const Case& c : cases) {
      // insert writes into the record it gets, so each case, being const, is copied first.
      konsumen::Konsumens record = c.record;
      Result<int64_t> refused = co_await records.insert(record);
      EXPECT_FALSE(refused.ok()) << c.what;
      // error() is read only after a refusal; a null text marks a case where any refusal will do.
      if (c.text && !refused) {
        EXPECT_EQ(refused.error(), c.text) << c.what;
      }
    }
  });
  EXPECT_EQ(db.sql("SELECT count(*) FROM konsumens"), "0");
}

TEST_F(PipelinedRecords, ReadsMapRowsAsTheBlockingReadDoes) {
  // The writes have their own run, which ends before the blocking read: what that read returns
  // then serves as the yardstick for the pipelined reads.
  tests::run_until_done([&](boost::asio::any_io_executor) -> awaitable<void> {
    pg::Records records(connections, blocking->zone);
    for (auto email : {"a@x.co", "b@x.co", "c@x.co"}) {
      auto k = tests::sample_konsumen(email);
      auto inserted = co_await records.insert(k);
      EXPECT_TRUE(inserted.ok());
    }
    transaksi::Transaksis t;
    t.Transaksi.Id_konsumen = 2;
    t.Transaksi.No_kontrak = "K-7";
    auto inserted = co_await records.insert(t);
    EXPECT_TRUE(inserted.ok());
  });
  const auto expected = read_blocking();
  ASSERT_EQ(expected.size(), 3u);

  tests::run_until_done([&](boost::asio::any_io_executor) -> awaitable<void> {
    pg::Records records(connections, blocking->zone);
    auto all = co_await records.all<konsumen::Konsumens>();
    EXPECT_EQ(all.value().size(), 3u);
    // Leaves before the loop, which would index past the end of a shorter result.
    if (all.value().size() != 3u) co_return;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(all.value()[i].Konsumen.Email, expected[i].Konsumen.Email);
      // The printed form holds the offset too, so this compares the zone as well as the instant.
      EXPECT_EQ(rfc3339(all.value()[i].Date_birth).value(), rfc3339(expected[i].Date_birth).value());
    }
    auto contracts = co_await records.all<transaksi::Transaksis>();
    EXPECT_EQ(contracts.value().size(), 1u);
    if (contracts.value().size() != 1u) co_return;
    EXPECT_EQ(contracts.value()[0].Transaksi.No_kontrak, "K-7");

    struct Case {
      const char* field;
      std::string value;
      const char* email;
    };
    for (const Case& c : {Case{"Id", "", "b@x.co"}, Case{"id", "", "b@x.co"}, Case{"Email", "c@x.co", "c@x.co"}}) {
      std::vector<std::string> emails;
      auto keep = [&](const konsumen::Konsumens& k) { emails.push_back(k.Konsumen.Email); };
      // The branch decides the argument's type: a case with an empty value filters by the integer
      // key 2, the others by their text.
      if (c.value.empty()) {
        auto read = co_await records.each_filtered<konsumen::Konsumens>(c.field, int64_t{2}, keep);
        EXPECT_TRUE(read.ok()) << c.field;
      } else {
        auto read = co_await records.each_filtered<konsumen::Konsumens>(c.field, c.value, keep);
        EXPECT_TRUE(read.ok()) << c.field;
      }
      EXPECT_EQ(emails, std::vector<std::string>{c.email}) << c.field;
    }
    auto ignore = [](const konsumen::Konsumens&) {};
    // An unknown name must be reported as an error naming it, not as a read that finds no rows.
    auto unknown = co_await records.each_filtered<konsumen::Konsumens>("Nope", int64_t{1}, ignore);
    EXPECT_FALSE(unknown.ok());
    if (unknown.ok()) co_return;
    EXPECT_EQ(unknown.error(), "wrong field/column name `Nope`");

    std::vector<transaksi::ContractWithKonsumen> listed;
    auto keep_listed = [&](const transaksi::ContractWithKonsumen& c) { listed.push_back(c); };
    // The listing's own SQL is joined from its two parts instead of being copied here, so a change
    // to either is tested too. Key 2 is its one argument.
    const std::string sql = std::string(transaksi::listing_sql) + std::string(transaksi::of_konsumen_sql);
    const std::vector<orm::Value> args{int64_t{2}};
    auto read = co_await records.each_raw<transaksi::ContractWithKonsumen>(sql, args, keep_listed);
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(listed.size(), 1u);
    if (listed.size() != 1u) co_return;
    EXPECT_EQ(listed[0].Data_transaksi.Transaksi.No_kontrak, "K-7");
    EXPECT_EQ(listed[0].Data_konsumen.Konsumen.Email, "b@x.co");
    EXPECT_EQ(listed[0].Data_konsumen.Konsumen_id, 2);
  });
}

TEST_F(PipelinedRecords, MapsViewRowsByColumnNameWithTheLastRepeatedLabelWinning) {
  db.sql("INSERT INTO konsumens (id, email, nik, full_name, salary, date_birth, created_date, updated_date) VALUES "
         "(5, 'k@x.co', 'N5', 'Kon', 700, '1990-01-01', now(), now())");
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, nama_aset, created_date, updated_date) VALUES "
         "(9, 5, 'K-9', 1200, 'Motor', now(), now())");
  // The rows, the statement and the expected JSON are the same as in the blocking ORM's test, so
  // both paths must map alike and a change to one needs the other. No date is in the JSON, so the
  // differing zones don't matter.
  auto rows = read_raw<transaksi::ContractWithKonsumen>(
      "Select transaksis.*,konsumens.*,transaksis.id_konsumen as konsumen_id, transaksis.id as Id_transaksi FROM "
      "konsumens join transaksis on transaksis.id_konsumen = konsumens.id where konsumens.id = ?",
      {int64_t{5}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::encode(rows[0]).value(),
            R"({"Data_transaksi":{"Id_transaksi":9,"Id_konsumen":5,"No_kontrak":"K-9","Otr":1200,"Admin_fee":0,)"
            R"("Jml_cicilan":0,"Jml_bunga":0,"Nama_aset":"Motor"},"Data_konsumen":{"Konsumen_id":5,)"
            R"("Email":"k@x.co","Nik":"N5","Full_name":"Kon","Legal_name":"","Place_birth":"","Salary":700,)"
            R"("Foto_ktp":"","Foto_selfie":""}})");
  // Two columns labelled id: every Id takes the second.
  auto details =
      read_raw<transaksi_detail::Transaksi_details>("SELECT 1 AS id, 2 AS id, 3 AS bulan, 'x' AS other");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].Id, 2);
  EXPECT_EQ(details[0].Transaksi_detail.Bulan, 3);
}

TEST_F(PipelinedRecords, StreamsRowsThroughOneRecordWithNullsReadAsZeroValues) {
  auto rows = read_raw<konsumen::Konsumens>(
      "SELECT * FROM (VALUES (1, 'a@x.co', 10, DATE '1990-01-01'), (2, NULL, NULL, NULL), "
      "(3, 'c@x.co', 30, DATE '1991-01-01')) AS t(id, email, salary, date_birth) WHERE id > ? ORDER BY id",
      {int64_t{0}});
  // Dates come back as midnight UTC shown in the database's zone.
  auto expected = [zone = blocking->zone](int id, std::string email, int salary, const char* born) {
    konsumen::Konsumens k;
    k.Id = id;
    k.Konsumen.Email = std::move(email);
    k.Konsumen.Salary = salary;
    // 1990-01-01 becomes 1990-01-01T07:00:00+07:00. A NULL date isn't moved: it stays the zero
    // Time and prints as 0001-01-01T00:00:00Z.
    if (born) k.Date_birth = Time::in_zone(parse_date(born)->utc, zone);
    return json::encode(k).value();
  };
  std::vector<std::string> seen;
  for (const auto& k : rows) seen.push_back(json::encode(k).value());
  EXPECT_EQ(seen, (std::vector<std::string>{expected(1, "a@x.co", 10, "1990-01-01"), expected(2, "", 0, nullptr),
                                            expected(3, "c@x.co", 30, "1991-01-01")}));
}
