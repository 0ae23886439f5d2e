// The lookup indexes that "orm indexes -apply" makes, taken by the statements the running service sends for its
// filtered consumer listings: each lookup's plan, asked of PostgreSQL for the very statement a backend of the
// service last ran, reads its index once it exists, and the whole table before.
#include <gtest/gtest.h>

#include "support/service.hpp"

using namespace selatan::tests;

namespace {

struct Lookup {
  std::string target;  // the listing asked for
  std::string marker;  // a part of the statement the service sends for it
  std::string value;   // the value that statement is given
  std::string index;   // the index its plan reads
};

// The plan (EXPLAIN in JSON) of the statement a backend of the service last ran that holds the marker, given the
// value, or empty text when no backend shows such a statement.
std::string plan_of_sent(const FreshDatabase& db, const Lookup& lookup) {
  const std::string sent =
      db.sql("SELECT query FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
             "AND query LIKE '%" + lookup.marker + "%' LIMIT 1");
  if (sent.empty()) return {};
  return db.sql("PREPARE sent AS " + sent + "; EXPLAIN (FORMAT JSON) EXECUTE sent('" + lookup.value + "')");
}

// Asks for the listing until a backend shows its statement (another of the service's statements may follow it on
// the same connection), checks the reply holds the one consumer, and returns the statement's plan.
std::string plan_of_listing(const Service& s, const Lookup& lookup, const std::string& id) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string body = get_json(s, lookup.target);
    EXPECT_EQ(occurrences(body, "\"Id\":"), 1) << lookup.target << ": " << body;
    EXPECT_NE(body.find("\"Id\":" + id + ","), std::string::npos) << lookup.target << ": " << body;
    if (std::string plan = plan_of_sent(s.db, lookup); !plan.empty()) return plan;
  }
  ADD_FAILURE() << "no backend showed the statement of " << lookup.target;
  return {};
}

}  // namespace

TEST(LookupIndexes, TheFilteredListingsStatementsReadTheIndexesOnceMade) {
  Service s;
  // Enough consumers that reading the whole table costs more than an index's few pages.
  s.db.sql("INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
           "date_birth, created_date, updated_date) SELECT 'k' || g || '@example.co.id', lpad(g::text, 16, '3'), "
           "'Nama ' || md5(g::text), 'Nama ' || md5('legal' || g), 'Jakarta', 1000 + g, 'ktp', 'selfie', "
           "'1990-01-01', now(), now() FROM generate_series(1, 20000) g; ANALYZE konsumens");
  const std::string id = "7777";
  const std::string name_part = s.db.sql("SELECT substr(md5('7777'), 9, 12)");
  const std::string legal_part = s.db.sql("SELECT upper(substr(md5('legal7777'), 3, 10))");
  const std::vector<Lookup> lookups = {
      {"/konsumen/?Nik=eq.3333333333337777", "\"nik\" = ", "3333333333337777", "konsumens_nik_idx"},
      {"/konsumen/?Email=eq.k7777@example.co.id", "\"email\" = ", "k7777@example.co.id", "konsumens_email_idx"},
      {"/konsumen/?Full_name=ilike.*" + name_part + "*", "\"full_name\" ILIKE ", "%" + name_part + "%",
       "konsumens_full_name_trgm_idx"},
      {"/konsumen/?Legal_name=ilike.*" + legal_part + "*", "\"legal_name\" ILIKE ", "%" + legal_part + "%",
       "konsumens_legal_name_trgm_idx"},
  };

  for (const Lookup& lookup : lookups) {
    const std::string plan = plan_of_listing(s, lookup, id);
    EXPECT_NE(plan.find("\"Seq Scan\""), std::string::npos) << lookup.target << ": " << plan;
    EXPECT_EQ(plan.find(lookup.index), std::string::npos) << lookup.target << ": " << plan;
  }

  // Made while the service serves.
  const Outcome made = run({service_binary(), "orm", "indexes", "-apply"}, s.db.service_env());
  ASSERT_EQ(made.status, 0) << made.err;

  for (const Lookup& lookup : lookups) {
    const std::string plan = plan_of_listing(s, lookup, id);
    EXPECT_NE(plan.find("\"Index Name\": \"" + lookup.index + "\""), std::string::npos) << lookup.target << ": " << plan;
    EXPECT_EQ(plan.find("\"Seq Scan\""), std::string::npos) << lookup.target << ": " << plan;
  }
}
