// The keyset condition of ordered pages against a real PostgreSQL, on columns that hold NULLs (which the records'
// own columns never do): for every order of mixed directions and every row taken as the cursor, the rows the
// condition lets through are exactly those that follow that row in the order PostgreSQL itself gives.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "api/selection.hpp"
#include "support/database.hpp"

using namespace selatan;
using selatan::tests::FreshDatabase;

namespace {

using PgRows = std::unique_ptr<PGresult, decltype(&PQclear)>;

PgRows run(PGconn* c, const std::string& sql, const orm::Params& params = {}) {
  std::vector<const char*> values;
  std::vector<Oid> types;
  for (const orm::Param& p : params) {
    values.push_back(p.text ? p.text->c_str() : nullptr);
    types.push_back(p.type);
  }
  PgRows r(PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                        nullptr, 0),
           &PQclear);
  EXPECT_TRUE(PQresultStatus(r.get()) == PGRES_TUPLES_OK || PQresultStatus(r.get()) == PGRES_COMMAND_OK)
      << PQerrorMessage(c) << sql;
  return r;
}

std::vector<int> ids(const PgRows& r) {
  std::vector<int> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(std::stoi(PQgetvalue(r.get(), i, 0)));
  return out;
}

}  // namespace

TEST(SelectionKeyset, TheRowsAfterACursorAreThoseThatFollowItInTheOrderNullsIncluded) {
  FreshDatabase db;
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(db.conninfo().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  PGconn* c = conn.get();
  run(c, "CREATE TABLE t (id bigint PRIMARY KEY, v bigint, w text)");
  run(c, "INSERT INTO t SELECT i, CASE WHEN i % 4 = 0 THEN NULL ELSE i % 3 END, "
         "CASE WHEN i % 5 = 0 THEN NULL ELSE chr(97 + i % 2) END FROM generate_series(1, 30) i");
  const std::vector<api::SelectableField> fields = {
      {"V", "t.v", orm::Kind::Integer}, {"W", "t.w", orm::Kind::Text}, {"Id", "t.id", orm::Kind::Key}};
  const std::vector<std::vector<api::OrderKey>> orders = {
      {{0, false}}, {{0, true}}, {{0, false}, {1, true}}, {{1, true}, {0, false}}, {{1, false}, {0, true}},
      {{0, true}, {1, true}}, {{2, true}}};
  for (const auto& order : orders) {
    api::Selection s;
    s.order = order;
    const api::SelectionSql sql(s, fields, 2);
    const std::vector<int> whole = ids(run(c, "SELECT t.id FROM t" + sql.order_by()));
    ASSERT_EQ(whole.size(), 30u);
    // Each row's values, as its cursor.
    PgRows rows = run(c, "SELECT t.v, t.w, t.id FROM t" + sql.order_by());
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
      std::vector<api::CursorValue> cursor;
      for (const api::OrderKey& k : order) {
        if (PQgetisnull(rows.get(), i, static_cast<int>(k.field))) cursor.emplace_back(std::nullopt);
        else if (k.field == 1) cursor.emplace_back(orm::Value(std::string(PQgetvalue(rows.get(), i, 1))));
        else cursor.emplace_back(orm::Value(int64_t{std::stoll(PQgetvalue(rows.get(), i, static_cast<int>(k.field)))}));
      }
      cursor.emplace_back(orm::Value(int64_t{std::stoll(PQgetvalue(rows.get(), i, 2))}));
      std::vector<orm::Value> args;
      const std::string after = "SELECT t.id FROM t WHERE " + sql.after(cursor, args) + sql.order_by();
      const std::vector<int> following(whole.begin() + i + 1, whole.end());
      EXPECT_EQ(ids(run(c, orm::positional(after), orm::params_of(args, nullptr))), following)
          << "after row " << whole[i] << ": " << after;
      // And the rows up to it (the range of a page that ends there) are those before it and itself.
      args.clear();
      const std::string upto = "SELECT t.id FROM t WHERE NOT " + sql.after(cursor, args) + sql.order_by();
      const std::vector<int> through(whole.begin(), whole.begin() + i + 1);
      EXPECT_EQ(ids(run(c, orm::positional(upto), orm::params_of(args, nullptr))), through)
          << "through row " << whole[i];
    }
  }
}
