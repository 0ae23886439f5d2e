// The records' queries and writes over the pipelined connections against a real PostgreSQL: the same statements,
// stamps, keys, mappings and failure texts as the blocking ORM.
#include <gtest/gtest.h>

#include "konsumen/records.hpp"
#include "sample_konsumen.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/ormer.hpp"
#include "platform/orm/schema.hpp"
#include "platform/pg/loop.hpp"
#include "platform/pg/records.hpp"
#include "transaksi/listing.hpp"
#include "transaksi/records.hpp"
#include "transaksi_detail/records.hpp"

using namespace selatan;
using boost::asio::awaitable;

namespace {

class PipelinedRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    db.sql("ALTER DATABASE " + db.name() + " SET timezone = 'Asia/Jakarta'", true);
    for (const auto& m : {orm::model_info<konsumen::Konsumens>(), orm::model_info<transaksi::Transaksis>(),
                          orm::model_info<transaksi_detail::Transaksi_details>()})
      db.sql(orm::create_table_statement(m));
    auto opened = orm::Database::open(db.name(), db.conninfo(), 1);
    ASSERT_TRUE(opened.ok());
    blocking = std::move(*opened);
  }

  tests::FreshDatabase db;
  std::unique_ptr<orm::Database> blocking;
  pg::ThreadConnections connections{tests::settings_for(db), 2};
};

}  // namespace

TEST_F(PipelinedRecords, WritesStampKeysAndCountChangedRowsAsTheBlockingOrmDoes) {
  tests::run_until_done([&](boost::asio::any_io_executor) -> awaitable<void> {
    pg::Records records(connections, blocking->zone);
    auto before = Time::now_local().utc;
    auto first = tests::sample_konsumen("a@x.co");
    auto inserted = co_await records.insert(first);
    EXPECT_EQ(inserted.value(), 1);
    EXPECT_EQ(first.Id, 1);
    EXPECT_GE(first.Created_date.utc, before);

    transaksi_detail::Transaksi_details keyed;
    keyed.Id = 40;
    auto keyed_id = co_await records.insert(keyed);
    EXPECT_EQ(keyed_id.value(), 40);
    transaksi_detail::Transaksi_details next;
    auto next_id = co_await records.insert(next);
    EXPECT_EQ(next_id.value(), 41);

    auto change = first;
    change.Konsumen.Full_name = "Changed";
    change.Created_date = Time{};
    auto changed = co_await records.update(change);
    EXPECT_EQ(changed.value(), 1);
    transaksi::Transaksis nobody;
    auto unchanged = co_await records.update(nobody);
    EXPECT_EQ(unchanged.value(), 0);

    // What the blocking ORM reads back is what was written.
    auto stored = orm::Ormer(*blocking).filter<konsumen::Konsumens>("id", int64_t{1}).value().at(0);
    EXPECT_EQ(stored.Konsumen.Full_name, "Changed");
    EXPECT_EQ(stored.Created_date.utc, first.Created_date.utc);

    auto big = tests::sample_konsumen("b@x.co");
    big.Konsumen.Salary = 3000000000;
    auto refused = co_await records.insert(big);
    EXPECT_FALSE(refused.ok());
    if (refused.ok()) co_return;
    EXPECT_EQ(refused.error(), "ERROR: integer out of range (SQLSTATE 22003)");
    EXPECT_EQ(db.sql("SELECT count(*) FROM konsumens"), "1");
  });
}

TEST_F(PipelinedRecords, ReadsMapRowsAsTheBlockingOrmDoes) {
  orm::Ormer o(*blocking);
  for (auto email : {"a@x.co", "b@x.co", "c@x.co"}) {
    auto k = tests::sample_konsumen(email);
    ASSERT_TRUE(o.insert(k).ok());
  }
  transaksi::Transaksis t;
  t.Transaksi.Id_konsumen = 2;
  t.Transaksi.No_kontrak = "K-7";
  ASSERT_TRUE(o.insert(t).ok());

  tests::run_until_done([&](boost::asio::any_io_executor) -> awaitable<void> {
    pg::Records records(connections, blocking->zone);
    auto all = co_await records.all<konsumen::Konsumens>();
    auto expected = o.all<konsumen::Konsumens>();
    EXPECT_EQ(all.value().size(), 3u);
    if (all.value().size() != 3u) co_return;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(all.value()[i].Konsumen.Email, expected.value()[i].Konsumen.Email);
      EXPECT_EQ(rfc3339(all.value()[i].Date_birth), rfc3339(expected.value()[i].Date_birth));
    }

    struct Case {
      const char* field;
      std::string value;
      const char* email;
    };
    for (const Case& c : {Case{"Id", "", "b@x.co"}, Case{"id", "", "b@x.co"}, Case{"Email", "c@x.co", "c@x.co"}}) {
      std::vector<std::string> emails;
      auto keep = [&](const konsumen::Konsumens& k) { emails.push_back(k.Konsumen.Email); };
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
    auto unknown = co_await records.each_filtered<konsumen::Konsumens>("Nope", int64_t{1}, ignore);
    EXPECT_FALSE(unknown.ok());
    if (unknown.ok()) co_return;
    EXPECT_EQ(unknown.error(), "wrong field/column name `Nope`");

    std::vector<transaksi::ContractWithKonsumen> listed;
    auto keep_listed = [&](const transaksi::ContractWithKonsumen& c) { listed.push_back(c); };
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
