// Pages of the listings over real HTTP against a real PostgreSQL: the parameters that are taken and refused, the
// Link to the next page, and that walking every page of each listing route gives exactly its whole listing.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/service.hpp"

using namespace selatan::tests;

namespace {

// Consumers 1..8; contracts 1..9, one of a consumer that does not exist (9, of 42) and none of consumer 8;
// instalments of every contract, one of no contract.
void add_ledger(const FreshDatabase& db) {
  db.sql("INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
         "date_birth, created_date, updated_date) SELECT i, 'k' || i || '@example.test', 'nik-' || i, 'K ' || i, "
         "'L', 'Jakarta', 5000000, 'k.jpg', 's.jpg', '1990-05-17', now(), now() FROM generate_series(1, 8) i");
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
         "created_date, updated_date) SELECT i, CASE WHEN i = 9 THEN 42 ELSE 1 + i % 3 END, 'K-' || i, 1, 1, 12, 2, "
         "'Motor', now(), now() FROM generate_series(1, 9) i");
  db.sql("INSERT INTO transaksi_details (id, id__transaksi, bulan, cicilan, created_date, updated_date) "
         "SELECT i, CASE WHEN i = 30 THEN 99 ELSE 1 + i % 9 END, i, 1500000, now(), now() "
         "FROM generate_series(1, 30) i");
}

std::string canonical(const rapidjson::Value& v) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  v.Accept(w);
  return out.GetString();
}

// The records of a reply's lists, each as its JSON text: the array's elements, or those of both members of the
// two-list record; none for null.
struct Records {
  std::vector<std::string> first, second;
};
Records records_of(const std::string& body) {
  rapidjson::Document d;
  d.Parse(body.c_str());
  EXPECT_FALSE(d.HasParseError()) << body;
  Records r;
  auto take = [](const rapidjson::Value& array, std::vector<std::string>& into) {
    for (const auto& element : array.GetArray()) into.push_back(canonical(element));
  };
  if (d.IsArray()) take(d, r.first);
  if (d.IsObject()) {
    take(d["Transaksis"], r.first);
    take(d["Transaksi_details"], r.second);
  }
  return r;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(Pages, RefuseBadParametersWithTheirText) {
  Service service;
  add_ledger(service.db);
  const std::string limit = "\"limit must be a whole number from 1 to 10000\"";
  const std::string after = "\"after must be a whole number from 0 to 9223372036854775807\"";
  struct Case {
    const char* query;
    int status;
    std::string body;
  } cases[] = {
      {"?limit=0", 400, limit},
      {"?limit=abc", 400, limit},
      {"?limit=", 400, limit},
      {"?limit=10001", 400, limit},
      {"?limit=-1", 400, limit},
      {"?limit=+5", 400, limit},
      {"?limit=99999999999999999999", 400, limit},
      {"?after=-1", 400, after},
      {"?after=1.5", 400, after},
      {"?after=9223372036854775808", 400, after},
      {"?limit=2&limit=3", 400, "\"limit is given more than once\""},
      {"?after=1&after=1", 400, "\"after is given more than once\""},
      {"?limit=10000", 200, ""},
      {"?after=9223372036854775807", 200, "null"},
      {"?limit=3&after=100", 200, "null"},
      {"?limit=1&after=0&x=y", 200, ""},
      {"?x=limit", 200, ""},
  };
  for (const char* route : {"/konsumen/", "/transaksi/", "/transaksi/konsumen/2", "/transaksidetails/",
                            "/transaksidetails/2"}) {
    for (const Case& c : cases) {
      const std::string target = std::string(route) + c.query;
      auto reply = service.request("GET", target);
      ASSERT_TRUE(reply) << target;
      EXPECT_EQ(reply->status, c.status) << target;
      if (!c.body.empty()) {
        EXPECT_EQ(reply->body, c.body) << target;
      }
      if (c.status == 400) {
        EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
      }
    }
  }
  // Without either parameter, the whole listing as before; a lookup by id takes none.
  EXPECT_EQ(get_json(service, "/konsumen/?other=1"), get_json(service, "/konsumen/"));
  EXPECT_EQ(get_json(service, "/konsumen/3?limit=abc"), get_json(service, "/konsumen/3"));
}

TEST(Pages, WalkingEveryPageGivesTheWholeListingWithALinkWhileMoreMayFollow) {
  Service service;
  add_ledger(service.db);
  const std::regex next(R"(<(/[a-z/0-9]*\?limit=\d+&after=(\d+))>; rel="next")");
  for (const char* route : {"/konsumen/", "/transaksi/", "/transaksi/konsumen/2", "/transaksidetails/",
                            "/transaksidetails/2"}) {
    const Records whole = records_of(get_json(service, route));
    ASSERT_FALSE(whole.first.empty()) << route;
    for (int limit : {1, 2, 3, 100}) {
      SCOPED_TRACE(std::string(route) + " limit " + std::to_string(limit));
      Records walked;
      std::string target = std::string(route) + "?limit=" + std::to_string(limit);
      int pages = 0;
      while (!target.empty()) {
        auto reply = service.request("GET", target);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
        const Records page = records_of(reply->body);
        EXPECT_LE(page.first.size(), static_cast<std::size_t>(limit)) << target;
        walked.first.insert(walked.first.end(), page.first.begin(), page.first.end());
        walked.second.insert(walked.second.end(), page.second.begin(), page.second.end());
        std::smatch link;
        const std::string header = reply->header("Link");
        target.clear();
        if (std::regex_match(header, link, next)) {
          target = link[1];
          EXPECT_EQ(target.substr(0, std::string(route).size()), route);
        } else {
          EXPECT_EQ(header, "");
        }
        ASSERT_LT(++pages, 40);
      }
      EXPECT_EQ(sorted(walked.first), sorted(whole.first));
      EXPECT_EQ(sorted(walked.second), sorted(whole.second));
      // A link only while more records follow: as many pages as the records need.
      EXPECT_EQ(pages, static_cast<int>((whole.first.size() + limit - 1) / limit));
    }
  }
}

TEST(Pages, APageHoldsTheRecordsAboveItsKeyInKeyOrderAndLinksTheNext) {
  Service service;
  add_ledger(service.db);
  auto page = service.request("GET", "/konsumen/?limit=3&after=2");
  ASSERT_TRUE(page);
  const Records r = records_of(page->body);
  ASSERT_EQ(r.first.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(r.first[i].substr(0, 7), "{\"Id\":" + std::to_string(3 + i)) << r.first[i];
  EXPECT_EQ(page->header("Link"), "</konsumen/?limit=3&after=5>; rel=\"next\"");
  // The page that holds the last records has no link.
  EXPECT_FALSE(service.request("GET", "/konsumen/?limit=3&after=5")->has("Link"));
  // after alone: the default limit, every record above it, no link.
  auto rest = service.request("GET", "/konsumen/?after=6");
  ASSERT_TRUE(rest);
  EXPECT_EQ(records_of(rest->body).first.size(), 2u);
  EXPECT_FALSE(rest->has("Link"));
  // A page of contracts by a consumer that has none is null.
  EXPECT_EQ(get_json(service, "/transaksi/konsumen/8?limit=5"), "null");
}

// The instalment pages promise, for a walk during which instalments move between contracts: every contract once,
// every instalment that stays on its contract exactly once, on its contract's page; one moved during the walk
// on the page of each contract it is on when that contract's page is read (twice, once or not at all). Each
// page's instalments belong to its contracts.
TEST(Pages, AnInstalmentWalkGivesEachInstalmentThatStaysOnItsContractOnce) {
  Service service;
  add_ledger(service.db);
  // Contracts 1..9 on pages of 2: [1, 2], [3, 4], [5, 6], [7, 8], [9]. Instalment i is on contract 1 + i % 9.
  // Moved once the first page is read: from a later page to the read one, from the read one to a later one,
  // within a later page, between two later pages.
  const struct {
    int instalment, to, seen;
  } moves[] = {{6, 1, 0}, {1, 8, 2}, {4, 6, 1}, {2, 9, 1}};
  std::map<int, int> seen;
  std::vector<int> contracts;
  std::string target = "/transaksidetails/?limit=2";
  for (int page = 0; !target.empty(); ++page) {
    ASSERT_LT(page, 10);
    auto reply = service.request("GET", target);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    rapidjson::Document d;
    d.Parse(reply->body.c_str());
    ASSERT_TRUE(d.IsObject()) << reply->body;
    // The page's contracts are those above `after`, up to the next page's `after` (or the last).
    const auto at = target.find("after=");
    const int after = at == std::string::npos ? 0 : std::stoi(target.substr(at + 6));
    std::smatch link;
    const std::string header = reply->header("Link");
    target.clear();
    int last = 1000;
    if (std::regex_match(header, link, std::regex(R"(<(/transaksidetails/\?limit=2&after=(\d+))>; rel="next")"))) {
      target = link[1];
      last = std::stoi(link[2]);
    }
    for (const auto& c : d["Transaksis"].GetArray())
      contracts.push_back(c["Data_transaksi"]["Id_transaksi"].GetInt());
    for (const auto& t : d["Transaksi_details"].GetArray()) {
      ++seen[t["Id"].GetInt()];
      const int contract = t["Id_Transaksi"].GetInt();
      EXPECT_TRUE(contract > after && contract <= last)
          << "instalment " << t["Id"].GetInt() << " of contract " << contract << " on the page of " << after << ".."
          << last;
    }
    if (page == 0)
      for (const auto& m : moves) {
        const std::string body = R"({"Id_Transaksi":)" + std::to_string(m.to) + R"(,"Bulan":1,"Cicilan":1500000})";
        auto moved = service.request("PUT", "/transaksidetails/" + std::to_string(m.instalment), {}, body);
        ASSERT_TRUE(moved);
        ASSERT_EQ(moved->status, 200) << moved->body;
      }
  }
  EXPECT_EQ(contracts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})) << "9's consumer does not exist";
  for (int instalment = 1; instalment <= 29; ++instalment) {
    int expected = 1;
    for (const auto& m : moves)
      if (m.instalment == instalment) expected = m.seen;
    EXPECT_EQ(seen[instalment], expected) << "instalment " << instalment;
  }
  EXPECT_EQ(seen.count(30), 0u) << "of no contract";
}
