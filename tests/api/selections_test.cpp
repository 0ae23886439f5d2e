// Selections of the listings over real HTTP against a real PostgreSQL: every operator on every kind of field, the
// order with its ties, walking the Links of filtered and ordered selections while rows come and go, exact counts,
// the refusals with their texts, and hostile values that match only themselves.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/service.hpp"

using namespace selatan::tests;

namespace {

// A consumer of the table below, as the tests model it.
struct Consumer {
  // Ids run from 1 to 7 in list order. The rows are inserted with these ids, so the expected lists
  // in the tests can name rows by them.
  int id;
  std::string nik, full_name;
  // Rows 2 and 3 share 5000000 and rows 4 and 7 share 7000000. The tests of order and of cursors
  // need these ties, so changing a salary changes their expected lists.
  long salary;
  std::string date_birth, created;  // created: the month of 2024 at 10:00 in Jakarta
};

// Hostile texts: percent, underscore and backslash, quotes and SQL, commas and parentheses.
const std::vector<Consumer> consumers = {
    {1, "N1", "Budi Santoso", 3000000, "1990-01-01", "01"},
    {2, "N2", "budi kecil", 5000000, "1985-06-15", "02"},
    {3, "N3", "Siti", 5000000, "2000-12-31", "03"},
    {4, "N4", "100% Budi_x\\", 7000000, "1990-01-01", "04"},
    {5, "N5", "'; DROP TABLE konsumens; --", 9000000, "1995-05-05", "05"},
    {6, "N6,x)", "Ani", 1000000, "1980-01-01", "06"},
    {7, "N7", "100X BudiYx\\", 7000000, "2001-01-01", "07"},
};

// Doubles each single quote, so that any text becomes exactly one SQL literal. The name of row 5,
// which begins with '; becomes a literal that begins with ''';. Backslashes are copied as they
// are, since PostgreSQL's standard string literals give them no meaning.
std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Goes through SQL and not through the service, so the listings are tested on rows the service did
// not write. The created month becomes a whole instant: "03" is stored as 2024-03-01 10:00 at +07,
// which is 03:00 UTC, and the time filters count on that.
void add_consumers(const FreshDatabase& db) {
  for (const Consumer& c : consumers)
    db.sql("INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
           "date_birth, created_date, updated_date) VALUES (" +
           std::to_string(c.id) + ", 'k" + std::to_string(c.id) + "@x.co', " + sql_text(c.nik) + ", " +
           sql_text(c.full_name) + ", 'L', 'Jakarta', " + std::to_string(c.salary) + ", 'k.jpg', 's.jpg', '" +
           c.date_birth + "', '2024-" + c.created + "-01 10:00:00+07', now())");
  // Rows inserted with explicit ids do not advance the sequence. After this call the next id it
  // hands out is 101, clear of the ids above.
  db.sql("SELECT setval('konsumens_id_seq', 100)");
}

// Contracts 1..6 of consumers 1..3 (6 of consumer 42, who does not exist).
void add_contracts(const FreshDatabase& db) {
  // The consumer is 1 + i % 3, so contracts 1 to 5 belong to consumers 2, 3, 1, 2 and 3. Otr is
  // 1000 * (i % 4), which gives 1000, 2000, 3000, 0, 1000 and 2000. Contract i is created i days
  // after 1 January 10:00 at +07, so contract 3 dates from 4 January. The expected lists of the
  // contract tests follow from these three formulas.
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
         "created_date, updated_date) SELECT i, CASE WHEN i = 6 THEN 42 ELSE 1 + i % 3 END, 'K-' || i, "
         "1000 * (i % 4), 1, 12, 2, 'Motor', '2024-01-01 10:00:00+07'::timestamptz + i * interval '1 day', now() "
         "FROM generate_series(1, 6) i");
  // As for the consumers, the sequence is moved past the explicit ids.
  db.sql("SELECT setval('transaksis_id_seq', 100)");
}

// The ids of a listing's records (a contract's by Data_transaksi.Id_transaksi), in the reply's order.
std::vector<int> ids_of(const std::string& body) {
  // Serves both listings: a consumer carries its Id at the top level, while a contract's id lies
  // inside Data_transaksi. The ids stay in the reply's order, so a caller that does not care about
  // order must sort them.
  rapidjson::Document d;
  d.Parse(body.c_str());
  EXPECT_FALSE(d.HasParseError()) << body;
  std::vector<int> ids;
  // A listing without rows replies null and not an empty array, so null counts as no ids and not
  // as a failure.
  if (d.IsNull()) return ids;
  // EXPECT_TRUE records the failure but lets the function run on. The return below is what keeps
  // GetArray from being called on a value that is not an array.
  EXPECT_TRUE(d.IsArray()) << body;
  if (!d.IsArray()) return ids;
  for (const auto& r : d.GetArray())
    ids.push_back(r.HasMember("Id") ? r["Id"].GetInt() : r["Data_transaksi"]["Id_transaksi"].GetInt());
  return ids;
}

// Takes its argument by value, so the caller's list keeps its order.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The complement of a set of ids, built from the consumers table. The expectations of neq
// therefore follow when a consumer is added to it; all_but({}) is every row.
std::vector<int> all_but(std::set<int> left_out) {
  std::vector<int> ids;
  for (const Consumer& c : consumers)
    if (!left_out.count(c.id)) ids.push_back(c.id);
  return ids;
}

}  // namespace

// Each query runs against the same seven consumers, and none of them changes a row, so one service
// and one filling of the tables serve all cases.
TEST(Selections, EachOperatorOnEachKindOfField) {
  Service service;
  add_consumers(service.db);
  add_contracts(service.db);
  // In like and ilike the star is the wildcard, while percent, underscore and backslash stand for
  // themselves. Row 7 is there as a decoy: if the underscore in *Budi_x* matched any character,
  // BudiYx would come too, but only row 4 is expected. In a list, double quotes keep commas and
  // parentheses inside one value: "N6,x)" finds row 6, while "N6,x" finds nothing and leaves only
  // N1's row.
  struct Case {
    std::string query;
    std::vector<int> ids;  // in any order
  } cases[] = {
      // Numbers: the key and an integer.
      {"Id=eq.2", {2}},
      {"Id=neq.2", all_but({2})},
      {"Id=gt.5", {6, 7}},
      {"Id=gte.5", {5, 6, 7}},
      {"Id=lt.2", {1}},
      {"Id=lte.2", {1, 2}},
      {"Id=in.(1,3,99)", {1, 3}},
      {"Id=is.null", {}},
      {"Salary=eq.5000000", {2, 3}},
      {"Salary=neq.5000000", {1, 4, 5, 6, 7}},
      {"Salary=gt.5000000", {4, 5, 7}},
      {"Salary=gte.7000000", {4, 5, 7}},
      {"Salary=lt.5000000", {1, 6}},
      {"Salary=lte.5000000", {1, 2, 3, 6}},
      {"Salary=in.(1000000,9000000)", {5, 6}},
      {"Salary=eq.-1", {}},
      {"Salary=is.null", {}},
      // Texts.
      {"Nik=eq.N3", {3}},
      {"Nik=neq.N3", all_but({3})},
      {"Nik=gt.N3", {4, 5, 6, 7}},
      {"Nik=gte.N3", {3, 4, 5, 6, 7}},
      {"Nik=lt.N3", {1, 2}},
      {"Nik=lte.N3", {1, 2, 3}},
      {"Nik=in.(\"N6,x)\",N1)", {1, 6}},
      {"Nik=in.(\"N6,x\",N1)", {1}},
      {"Nik=is.null", {}},
      {"Full_name=like.*udi*", {1, 2, 4, 7}},
      {"Full_name=like.Budi*", {1}},
      {"Full_name=like.Budi", {}},
      {"Full_name=like.Siti", {3}},
      {"Full_name=ilike.budi*", {1, 2}},
      {"Full_name=ilike.*BUDI*", {1, 2, 4, 7}},
      {"Full_name=ilike.*", all_but({})},
      // Dates.
      {"Date_birth=eq.1990-01-01", {1, 4}},
      {"Date_birth=neq.1990-01-01", {2, 3, 5, 6, 7}},
      {"Date_birth=gt.1990-01-01", {3, 5, 7}},
      {"Date_birth=gte.1990-01-01", {1, 3, 4, 5, 7}},
      {"Date_birth=lt.1990-01-01", {2, 6}},
      {"Date_birth=lte.1990-01-01", {1, 2, 4, 6}},
      {"Date_birth=in.(1980-01-01,2001-01-01)", {6, 7}},
      {"Date_birth=is.null", {}},
      // Times: the same instant in any offset.
      {"Created_date=eq.2024-03-01T10:00:00%2B07:00", {3}},
      {"Created_date=eq.2024-03-01T03:00:00Z", {3}},
      {"Created_date=neq.2024-03-01T03:00:00Z", all_but({3})},
      {"Created_date=gt.2024-03-01T03:00:00Z", {4, 5, 6, 7}},
      {"Created_date=gte.2024-03-01T03:00:00Z", {3, 4, 5, 6, 7}},
      {"Created_date=lt.2024-03-01T03:00:00.000001Z", {1, 2, 3}},
      {"Created_date=lte.2024-03-01T03:00:00Z", {1, 2, 3}},
      {"Created_date=in.(2024-01-01T03:00:00Z,2024-07-01T10:00:00%2B07:00)", {1, 7}},
      {"Created_date=is.null", {}},
      // Several filters: all must hold.
      {"Salary=gte.5000000&Full_name=ilike.*budi*", {2, 4, 7}},
      {"Salary=gte.5000000&Full_name=ilike.*budi*&Date_birth=eq.1990-01-01", {4}},
      // Hostile values match only themselves.
      {"Full_name=like.100%25*", {4}},
      {"Full_name=like.*Budi_x*", {4}},
      {"Full_name=like.*_x%5C", {4}},
      {"Full_name=like.*%5C", {4, 7}},
      {"Full_name=like.%25", {}},
      {"Full_name=like._", {}},
      {"Full_name=eq.'%3B%20DROP%20TABLE%20konsumens%3B%20--", {5}},
      {"Full_name=like.'%3B*", {5}},
      {"Full_name=in.(\"'%3B%20DROP%20TABLE%20konsumens%3B%20--\")", {5}},
      {"Nik=eq.N6,x)", {6}},
  };
  // ASSERT_TRUE ends the test when there is no reply, because the lines after it dereference the
  // reply. The other checks only record a failure, so one wrong operator does not hide the results
  // of the rest.
  for (const Case& c : cases) {
    const std::string target = "/konsumen/?" + c.query;
    auto reply = service.request("GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200) << target << " " << reply->body;
    // Both sides are sorted, because this test is about which rows match; their order has a test
    // of its own.
    EXPECT_EQ(sorted(ids_of(reply->body)), sorted(c.ids)) << target;
    // ids_of gives an empty list for null and for an empty array alike, so the body itself is
    // compared to tell the two apart.
    if (c.ids.empty()) {
      EXPECT_EQ(reply->body, "null") << target;
    }
  }
  // The table is still there, whole.
  EXPECT_EQ(ids_of(get_json(service, "/konsumen/")).size(), consumers.size());

  // The contracts' own fields; a contract of a missing consumer is not listed, filtered or not.
  const Case contract_cases[] = {
      {"Id_konsumen=eq.2", {1, 4}},
      {"Id_konsumen=in.(1,3)", {2, 3, 5}},
      {"Otr=gte.2000", {2, 3}},
      {"Otr=lt.1000", {4}},
      {"No_kontrak=like.K-*", {1, 2, 3, 4, 5}},
      {"No_kontrak=eq.K-6", {}},
      {"No_kontrak=ilike.k-3", {3}},
      {"Created_date=gt.2024-01-03T10:00:00%2B07:00", {3, 4, 5}},
      {"Id=neq.3&Otr=neq.0", {1, 2, 5}},
  };
  // Contract 6 has Otr 2000 and would satisfy Otr=gte.2000, yet only 2 and 3 are expected because
  // its consumer 42 is missing. For No_kontrak=eq.K-6 nothing is left, and ids_of reads the null
  // reply as an empty list.
  for (const Case& c : contract_cases) {
    const std::string target = "/transaksi/?" + c.query;
    auto reply = service.request("GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200) << target << " " << reply->body;
    EXPECT_EQ(sorted(ids_of(reply->body)), sorted(c.ids)) << target;
  }
}

// Rows that tie on all named fields follow in ascending id, even when the named field descends.
// With Salary.desc, rows 4 and 7 tie at 7000000 and rows 2 and 3 at 5000000, which gives 5, 4, 7,
// 2, 3, 1, 6. Adding Date_birth.desc settles both ties before the id is reached and turns each
// pair round, as 7 is born after 4 and 3 after 2.
TEST(Selections, OrderByFieldsBreaksTiesByTheKey) {
  Service service;
  add_consumers(service.db);
  add_contracts(service.db);
  struct Case {
    std::string query;
    std::vector<int> ids;  // in this order
  } cases[] = {
      {"order=Salary.asc", {6, 1, 2, 3, 4, 7, 5}},
      {"order=Salary.desc", {5, 4, 7, 2, 3, 1, 6}},
      {"order=Salary.desc,Date_birth.asc", {5, 4, 7, 2, 3, 1, 6}},
      {"order=Salary.desc,Date_birth.desc", {5, 7, 4, 3, 2, 1, 6}},
      {"order=Date_birth.asc,Salary.desc", {6, 2, 4, 1, 5, 3, 7}},
      {"order=Id.desc", {7, 6, 5, 4, 3, 2, 1}},
      {"order=Id.asc", {1, 2, 3, 4, 5, 6, 7}},
      {"order=Created_date.desc", {7, 6, 5, 4, 3, 2, 1}},
      {"order=Nik.desc&Salary=in.(5000000,7000000)", {7, 4, 3, 2}},
  };
  // The ids are compared unsorted here, since their order is what is being tested.
  for (const Case& c : cases) {
    const std::string target = "/konsumen/?" + c.query;
    EXPECT_EQ(ids_of(get_json(service, target)), c.ids) << target;
  }
  // Contracts: Otr 1000, 2000, 3000, 0, 1000 for 1..5.
  EXPECT_EQ(ids_of(get_json(service, "/transaksi/?order=Otr.desc")), (std::vector<int>{3, 2, 1, 5, 4}));
  // Naming Id in the order replaces the ascending tie-break: contracts 1 and 5 both have Otr 1000,
  // and Id.desc puts 5 first.
  EXPECT_EQ(ids_of(get_json(service, "/transaksi/?order=Otr.asc,Id.desc")), (std::vector<int>{4, 5, 1, 2, 3}));
}

namespace {

// The target of a reply's next Link, or empty when it has none.
std::string next_of(const std::string& link) {
  // The whole header must match, so a Link with anything before or after the one target fails the
  // test. An empty result is what ends the walks below.
  std::smatch m;
  // A header that does not match must be empty. A malformed Link is recorded as a failure and also
  // ends the walk, since no target can be taken from it.
  if (!std::regex_match(link, m, std::regex(R"(<(/[^>]*)>; rel="next")"))) {
    EXPECT_EQ(link, "");
    return "";
  }
  return m[1];
}

}  // namespace

// Walks filtered and ordered selections a page at a time while rows are inserted and deleted between the pages:
// every row that matches and is there throughout comes exactly once, no row comes twice, and the rows come in the
// selection's order.
TEST(Selections, WalkingTheLinksGivesEachPresentRowOnceInOrderWhileRowsComeAndGo) {
  Service service;
  // 60 consumers with few distinct salaries and birth dates, so that the order has many ties.
  service.db.sql(
      "INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
      "date_birth, created_date, updated_date) SELECT i, 'k' || i || '@x.co', 'N' || (i % 7), 'Name ' || (i % 5), "
      "'L', 'Jakarta', 1000 * (i % 4), 'k.jpg', 's.jpg', DATE '1990-01-01' + (i % 3), now(), now() "
      "FROM generate_series(1, 60) i");
  service.db.sql("SELECT setval('konsumens_id_seq', 1000)");
  // Holds only the fields that the three walks filter or order by. The birth date stays text in
  // the form YYYY-MM-DD, whose alphabetical order is also the order of the dates.
  struct Row {
    int id;
    long salary;
    std::string date_birth, nik;
  };
  // The selection, what matches it and how its rows order, as the service should see them.
  struct Walk {
    // The query is put before the limit in the first target, and each Link is expected to repeat
    // it character for character.
    std::string query;
    // A plain function pointer suffices because the lambdas below capture nothing. The predicate
    // repeats the query's filter in C++, so a change to one needs the same change to the other.
    bool (*matches)(const Row&);
    // Must be a strict order with the id as its last part, so that two different rows never
    // compare as equal.
    bool (*before)(const Row&, const Row&);
  } walks[] = {
      {"Salary=gte.1000&order=Salary.desc,Date_birth.asc",
       [](const Row& r) { return r.salary >= 1000; },
       [](const Row& a, const Row& b) {
         // Negating the salary turns its ascending comparison into a descending one: 3000 becomes
         // -3000 and comes before -2000. The birth date and the id keep their ascending order.
         return std::tuple(-a.salary, a.date_birth, a.id) < std::tuple(-b.salary, b.date_birth, b.id);
       }},
      {"order=Nik.asc,Salary.desc,Date_birth.desc",
       [](const Row&) { return true; },
       [](const Row& a, const Row& b) {
         // A text cannot be negated, so the descending birth date is had by swapping sides: b's
         // date stands in the left tuple and a's in the right. The id is not swapped, since ties
         // still break upwards.
         return std::tuple(a.nik, -a.salary, b.date_birth, a.id) < std::tuple(b.nik, -b.salary, a.date_birth, b.id);
       }},
      {"Nik=in.(N1,N2,N3)",  // the key's order: after stays the last key
       [](const Row& r) { return r.nik == "N1" || r.nik == "N2" || r.nik == "N3"; },
       [](const Row& a, const Row& b) { return a.id < b.id; }},
  };
  // A fixed seed gives the same deletions and insertions in each run, so a failing walk can be
  // repeated.
  std::mt19937 random(35);
  // Inserted ids start above 60 and victims are drawn from 1 to 60, so a row inserted during a
  // walk is not deleted by it. The counter runs on through all three walks.
  int next_id = 100;
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.query);
    // The rows there at the start, and those deleted or inserted during the walk.
    std::map<int, Row> start;
    // Reads the whole listing without filter, order or page, as the model against which the pages
    // are checked. It takes the first ten characters of the birth date, which are the part the
    // walks compare.
    auto rows_now = [&] {
      std::map<int, Row> rows;
      rapidjson::Document d;
      const std::string body = get_json(service, "/konsumen/");
      d.Parse(body.c_str());
      for (const auto& r : d.GetArray())
        rows[r["Id"].GetInt()] = {r["Id"].GetInt(), r["Salary"].GetInt64(),
                                  std::string(r["Date_birth"].GetString()).substr(0, 10), r["Nik"].GetString()};
      return rows;
    };
    start = rows_now();
    // Includes rows deleted after they were already given. These are left out of the check for
    // missing rows, because a deleted row may or may not have come before it went.
    std::set<int> deleted;
    std::vector<int> walked;
    std::vector<Row> walked_rows;
    std::string target = "/konsumen/?" + walk.query + "&limit=4";
    for (int page = 0; !target.empty(); ++page) {
      // Stops a walk whose Links never end. Of the 60 rows at the start each page takes four and
      // at most two new ones appear ahead, so a proper walk ends within about 30 pages.
      ASSERT_LT(page, 40);
      // Must be read before the page is requested and after the last changes. Nothing writes
      // between the two requests, so each row of the page has to be in this snapshot.
      std::map<int, Row> now = rows_now();
      auto reply = service.request("GET", target);
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << target << " " << reply->body;
      for (int id : ids_of(reply->body)) {
        walked.push_back(id);
        ASSERT_TRUE(now.count(id)) << id;
        // Keeps the row as it was when its page was read. It may be deleted before the walk ends,
        // and the order can then still be checked.
        walked_rows.push_back(now[id]);
      }
      EXPECT_LE(ids_of(reply->body).size(), 4u);
      target = next_of(reply->header("Link"));
      // rfind with position 0 is a test for a prefix: the Link must carry the same filter, order
      // and limit, and only the value of after may differ.
      if (!target.empty()) {
        EXPECT_EQ(target.rfind("/konsumen/?" + walk.query + "&limit=4&after=", 0), 0u) << target;
      }
      // Between pages: two rows deleted, two inserted, anywhere in the order.
      for (int i = 0; i < 2; ++i) {
        // The same victim can be drawn twice. The second DELETE then touches no row, and the set
        // still holds the id once.
        const int victim = 1 + static_cast<int>(random() % 60);
        service.db.sql("DELETE FROM konsumens WHERE id = " + std::to_string(victim));
        deleted.insert(victim);
        const int id = next_id++;
        service.db.sql("INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, "
                       "foto_selfie, date_birth, created_date, updated_date) VALUES (" +
                       std::to_string(id) + ", 'x', 'N" + std::to_string(random() % 7) + "', 'New', 'L', 'J', " +
                       std::to_string(1000 * (random() % 4)) + ", 'k', 's', DATE '1990-01-01' + " +
                       std::to_string(random() % 3) + ", now(), now())");
      }
    }
    // No row twice, each present row that matches once, and all in the order.
    std::set<int> once(walked.begin(), walked.end());
    // The set drops repeated ids, so the sizes are equal only when no row came twice.
    EXPECT_EQ(once.size(), walked.size());
    for (const auto& [id, row] : start)
      if (walk.matches(row) && !deleted.count(id)) {
        // Only rows there from the start and not deleted are required. An inserted row comes if it
        // falls after the cursor and is missed if it falls before it, and both are right.
        EXPECT_TRUE(once.count(id)) << "row " << id << " never came";
      }
    // Covers the rows inserted during the walk as well, so a new row that does not match the
    // filter must not appear.
    for (const Row& r : walked_rows) EXPECT_TRUE(walk.matches(r)) << r.id;
    // Comparing neighbours is enough, because the order is transitive. It is also strict, so the
    // same row twice in succession fails here too.
    for (std::size_t i = 1; i < walked_rows.size(); ++i)
      EXPECT_TRUE(walk.before(walked_rows[i - 1], walked_rows[i]))
          << walked_rows[i - 1].id << " came before " << walked_rows[i].id;
    // Keeps the checks above from passing on a walk that gave few rows or none.
    EXPECT_GT(walked.size(), 10u);
    // The walk begins anew on the rows as they are now.
    service.db.sql("DELETE FROM konsumens");
    // Puts back the same 60 rows, so each walk starts from the same table whatever the one before
    // it changed. It also runs after the last walk, which matters below: the contracts are listed
    // only if their consumers 1 to 3 exist.
    service.db.sql(
        "INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
        "date_birth, created_date, updated_date) SELECT i, 'k' || i || '@x.co', 'N' || (i % 7), 'Name ' || (i % 5), "
        "'L', 'Jakarta', 1000 * (i % 4), 'k.jpg', 's.jpg', DATE '1990-01-01' + (i % 3), now(), now() "
        "FROM generate_series(1, 60) i");
  }

  // The contracts, filtered and ordered, walked the same way (no rows change: every page's rows once, in order).
  add_contracts(service.db);
  // Continues the formulas of add_contracts up to 30, without a missing consumer. Otr takes only
  // four values and the consumer only three, so the order below has many ties.
  service.db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, "
                 "nama_aset, created_date, updated_date) SELECT i, 1 + i % 3, 'K-' || i, 1000 * (i % 4), 1, 12, 2, "
                 "'Motor', now(), now() FROM generate_series(7, 30) i");
  // Of contracts 1 to 30, seven have Otr 0 and contract 6 has no consumer, which leaves 22 in this
  // listing. By threes that makes eight pages, well under the limit of 20.
  const std::vector<int> whole = ids_of(get_json(service, "/transaksi/?Otr=gt.0&order=Otr.asc,Id_konsumen.desc"));
  ASSERT_GT(whole.size(), 10u);
  std::vector<int> walked;
  std::string target = "/transaksi/?Otr=gt.0&order=Otr.asc,Id_konsumen.desc&limit=3";
  for (int page = 0; !target.empty(); ++page) {
    ASSERT_LT(page, 20);
    auto reply = service.request("GET", target);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    for (int id : ids_of(reply->body)) walked.push_back(id);
    target = next_of(reply->header("Link"));
  }
  // Compares the sequences and not just the sets, so a lost, repeated or misplaced row at a page
  // boundary fails.
  EXPECT_EQ(walked, whole);
}

// Cursors of times (with fractions of a second, in the database's zone), dates and texts read back exactly: each
// page of an ordered walk starts right after the last row of the one before, ties included.
TEST(Selections, CursorsOfEveryKindLeadToTheNextRowExactly) {
  Service service(in_jakarta());
  add_consumers(service.db);
  add_contracts(service.db);
  // Gives three rows the very same instant, so a page boundary between them can be crossed only
  // with the help of the fields after it or the key.
  service.db.sql("UPDATE konsumens SET created_date = '2024-02-01 10:00:00.123456+07' WHERE id IN (2, 3, 6)");
  // Lies 56 microseconds before the instant of the other three, .123400 against .123456. A cursor
  // cut to milliseconds would make both .123 and could repeat or skip rows at that boundary.
  service.db.sql("UPDATE konsumens SET created_date = '2024-02-01 10:00:00.1234+07' WHERE id = 7");
  for (const std::string order : {"Created_date.desc,Salary.asc", "Created_date.asc", "Date_birth.desc,Nik.asc",
                                  "Full_name.desc", "Nik.asc,Created_date.desc", "Id.desc"}) {
    // The reference is the same order read in one reply without a limit. The test thus checks that
    // pages agree with the whole listing, while the order itself is checked elsewhere.
    const std::vector<int> whole = ids_of(get_json(service, "/konsumen/?order=" + order));
    ASSERT_EQ(whole.size(), consumers.size()) << order;
    // With a limit of 1, each row but the last serves as a cursor once. The seven rows take 7, 4
    // and 3 pages, all under the limit of 10.
    for (int limit : {1, 2, 3}) {
      std::vector<int> walked;
      std::string target = "/konsumen/?order=" + order + "&limit=" + std::to_string(limit);
      for (int page = 0; !target.empty(); ++page) {
        ASSERT_LT(page, 10) << order;
        auto reply = service.request("GET", target);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << target << " " << reply->body;
        for (int id : ids_of(reply->body)) walked.push_back(id);
        target = next_of(reply->header("Link"));
      }
      EXPECT_EQ(walked, whole) << order << " by " << limit;
    }
  }
  // The contracts by their time, descending, two at a time.
  const std::vector<int> whole = ids_of(get_json(service, "/transaksi/?order=Created_date.desc"));
  EXPECT_EQ(whole, (std::vector<int>{5, 4, 3, 2, 1}));
  std::vector<int> walked;
  for (std::string target = "/transaksi/?order=Created_date.desc&limit=2"; !target.empty();) {
    auto reply = service.request("GET", target);
    ASSERT_TRUE(reply);
    for (int id : ids_of(reply->body)) walked.push_back(id);
    target = next_of(reply->header("Link"));
    // The bound is on the rows gathered: five contracts are listed, so a walk that goes round in
    // circles is stopped once it has ten.
    ASSERT_LT(walked.size(), 10u);
  }
  EXPECT_EQ(walked, whole);
}

// The range counts from zero over all rows that match the filter, and the total ignores limit and
// after. With Salary=gte.5000000 the rows are 2, 3, 4, 5 and 7; a page of two after key 3 holds 4
// and 5, which are places 2 and 3 of 5, hence 2-3/5. A page without rows has a star in place of
// its range but still gives the total.
TEST(Selections, ExactCountsWithAndWithoutPages) {
  Service service;
  add_consumers(service.db);
  const std::vector<std::pair<std::string, std::string>> count = {{"Prefer", "count=exact"}};
  struct Case {
    std::string query;
    std::string range;  // the Content-Range
    std::size_t rows;
  } cases[] = {
      {"", "0-6/7", 7},
      {"Salary=gte.5000000", "0-4/5", 5},
      {"Salary=gt.9000000", "*/0", 0},
      {"limit=3", "0-2/7", 3},
      {"limit=3&after=3", "3-5/7", 3},
      {"limit=3&after=6", "6-6/7", 1},
      {"limit=3&after=100", "*/7", 0},
      {"Salary=gte.5000000&limit=2&after=3", "2-3/5", 2},
      {"Salary=gte.5000000&order=Salary.desc&limit=2", "0-1/5", 2},
  };
  for (const Case& c : cases) {
    const std::string target = "/konsumen/?" + c.query;
    auto reply = service.request("GET", target, count);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200) << target << " " << reply->body;
    EXPECT_EQ(reply->header("Content-Range"), c.range) << target;
    EXPECT_EQ(reply->header("Preference-Applied"), "count=exact") << target;
    EXPECT_EQ(ids_of(reply->body).size(), c.rows) << target;
    // Without the header, nothing of a count.
    auto uncounted = service.request("GET", target);
    ASSERT_TRUE(uncounted);
    EXPECT_FALSE(uncounted->has("Content-Range")) << target;
    EXPECT_FALSE(uncounted->has("Preference-Applied")) << target;
    // Asking for a count may add headers but must leave the rows and their order as they are.
    EXPECT_EQ(uncounted->body, reply->body) << target;
  }
  // The count of an ordered page that follows a Link: its place in the order.
  auto first = service.request("GET", "/konsumen/?order=Salary.desc&limit=3", count);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(first->body), (std::vector<int>{5, 4, 7}));
  // The cursor in the Link stands for row 7, the last of the first page. Rows 2 and 3 at 5000000
  // and row 1 at 3000000 come next, and the three rows before them make the range start at 3.
  auto second = service.request("GET", next_of(first->header("Link")), count);
  ASSERT_TRUE(second);
  EXPECT_EQ(ids_of(second->body), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(second->header("Content-Range"), "3-5/7");
  // Among other preferences, and on the contracts.
  auto among = service.request("GET", "/konsumen/?Id=lt.3", {{"Prefer", "return=minimal, count=exact"}});
  ASSERT_TRUE(among);
  EXPECT_EQ(among->header("Content-Range"), "0-1/2");
  add_contracts(service.db);
  auto contracts = service.request("GET", "/transaksi/?limit=2", count);
  ASSERT_TRUE(contracts);
  EXPECT_EQ(contracts->header("Content-Range"), "0-1/5");  // the listed contracts: 6's consumer is missing
}

// A refusal is a 400 whose body is one JSON string: the parameter's name and the reason. The
// listing and the Excel export must give the same texts for the same selection.
TEST(Selections, RefusalsNameTheParameterAndWhy) {
  Service service;
  add_consumers(service.db);
  // Also the list for dates and times; like and ilike are offered for text fields only.
  const std::string number_ops = "eq, neq, gt, gte, lt, lte, in, is";
  const std::string text_ops = "eq, neq, gt, gte, lt, lte, like, ilike, in, is";
  // Field names are matched with their case, so full_name is refused although Full_name exists. A
  // field may be filtered once, so a range written as Salary=gte.1&Salary=lte.9 is refused as a
  // repetition. With an order, after must be a cursor made for that order, and the plain number 5
  // is not one.
  struct Case {
    std::string query, text;
  } cases[] = {
      {"Nama=eq.Budi", "Nama: no such field"},
      {"full_name=ilike.*budi*", "full_name: no such field"},
      {"Salary=approx.5", "Salary: the operator must be one of " + number_ops},
      {"Salary=5000000", "Salary: the operator must be one of " + number_ops},
      {"Salary=", "Salary: the operator must be one of " + number_ops},
      {"Salary=like.5*", "Salary: the operator must be one of " + number_ops},
      {"Date_birth=ilike.1990*", "Date_birth: the operator must be one of " + number_ops},
      {"Full_name=Budi", "Full_name: the operator must be one of " + text_ops},
      {"Salary=eq.lima", "Salary: the value must be a whole number"},
      {"Salary=eq.5.5", "Salary: the value must be a whole number"},
      {"Salary=eq.99999999999999999999", "Salary: the value must be a whole number"},
      {"Id=gt.", "Id: the value must be a whole number"},
      {"Salary=in.(1,x)", "Salary: the value must be a whole number"},
      {"Date_birth=eq.1990-02-30", "Date_birth: the value must be a date, YYYY-MM-DD"},
      {"Date_birth=eq.yesterday", "Date_birth: the value must be a date, YYYY-MM-DD"},
      {"Created_date=gt.2024-03-01", "Created_date: the value must be a time in RFC 3339"},
      {"Created_date=gt.2024-03-01T10:00:00", "Created_date: the value must be a time in RFC 3339"},
      {"Nik=eq.a%00b", "Nik: the value must be a text without zero bytes"},
      {"Nik=in.N1,N2", "Nik: in takes a list (v1,v2,...) of one or more values"},
      {"Nik=in.()", "Nik: in takes a list (v1,v2,...) of one or more values"},
      {"Nik=in.(N1,)", "Nik: in takes a list (v1,v2,...) of one or more values"},
      {"Nik=in.(N1,,N2)", "Nik: in takes a list (v1,v2,...) of one or more values"},
      {"Nik=in.(\"N1)", "Nik: in takes a list (v1,v2,...) of one or more values"},
      {"Nik=in.(\"N1\"x)", "Nik: in takes a list (v1,v2,...) of one or more values"},
      {"Nik=in.(N6,x))", "Nik: in takes a list (v1,v2,...) of one or more values"},
      {"Nik=is.N1", "Nik: is takes null only"},
      {"Nik=eq.%zz", "Nik: a malformed percent escape"},
      {"Nik=eq.N1&Nik=eq.N2", "Nik is given more than once"},
      {"Salary=gte.1&Salary=lte.9", "Salary is given more than once"},
      {"order=Nama.asc", "order: Nama: no such field"},
      {"order=Salary.up", "order: the direction of Salary must be asc or desc"},
      {"order=Salary", "order must be Field.asc or Field.desc, separated by commas"},
      {"order=", "order must be Field.asc or Field.desc, separated by commas"},
      {"order=Salary.asc,", "order must be Field.asc or Field.desc, separated by commas"},
      {"order=Salary.asc,Salary.desc", "order names a field more than once"},
      {"order=Salary.asc&order=Nik.asc", "order is given more than once"},
      {"order=Salary.asc&after=5", "after must be the cursor of a Link of this order"},
      {"order=Salary.asc&after=", "after must be the cursor of a Link of this order"},
      {"order=Salary.asc&after=WyJ4IiwiMSJd", "after must be the cursor of a Link of this order"},  // ["x","1"]
      {"order=Salary.asc&after=WyIxIl0", "after must be the cursor of a Link of this order"},      // ["1"]
      {"Salary=gt.1&limit=0", "limit must be a whole number from 1 to 10000"},
      {"Salary=gt.1&after=x", "after must be a whole number from 0 to 9223372036854775807"},
  };
  for (const char* route : {"/konsumen/", "/konsumen_excel/refused"}) {
    for (const Case& c : cases) {
      // Looks for the words anywhere in the query, so a new case that contains "after" or "limit"
      // for another reason would be skipped for the export as well.
      const bool paging = c.query.find("after") != std::string::npos || c.query.find("limit") != std::string::npos;
      if (paging && std::string(route) != "/konsumen/") continue;  // an export has no pages
      const std::string target = std::string(route) + "?" + c.query;
      auto reply = service.request("GET", target);
      ASSERT_TRUE(reply) << target;
      EXPECT_EQ(reply->status, 400) << target;
      EXPECT_EQ(reply->body, "\"" + c.text + "\"") << target;
      EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8") << target;
    }
  }
  // The contracts' listing takes the contract's own fields only.
  auto consumer_field = service.request("GET", "/transaksi/?Nik=eq.N1");
  ASSERT_TRUE(consumer_field);
  EXPECT_EQ(consumer_field->status, 400);
  EXPECT_EQ(consumer_field->body, "\"Nik: no such field\"");
  // A parameter that is not a filter is left alone, as before.
  EXPECT_EQ(get_json(service, "/konsumen/?x=y&_=12345"), get_json(service, "/konsumen/"));
  // The export route was called with the name refused in each case above, and a refused selection
  // must not leave a workbook of that name behind.
  EXPECT_FALSE(std::filesystem::exists(service.folder() / "static" / "excel" / "refused.xlsx"));
}
