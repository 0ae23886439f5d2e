// The key range of a page (api/page.hpp), read by a short query over the listing's keys before the listing runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/page.hpp"
#include "platform/pg/records.hpp"

namespace selatan::api {

// One key of a listing, as the column "key".
struct ListedKey {
  int64_t Key = 0;
  static constexpr auto fields() { return std::tuple{record::field("Key", &ListedKey::Key)}; }
};

// keys_sql: the listing's keys above a bound (its last "?"), as the column "key", in key order; args: its other
// arguments, in order. The range ends at the page's limit-th key when more keys follow it; otherwise the page is
// the last and has no end (so that records outside the listing's keys, such as the instalments of a contract
// whose consumer is missing, are on the last page too).
inline boost::asio::awaitable<Result<KeyRange>> page_range(const pg::Records& records, const Page& page,
                                                           std::string keys_sql, std::vector<orm::Value> args) {
  keys_sql += " OFFSET ? LIMIT 2";
  args.emplace_back(page.lower());
  args.emplace_back(page.limit - 1);
  std::vector<int64_t> keys;
  auto note = [&keys](const ListedKey& key) { keys.push_back(key.Key); };
  Result<void> read = co_await records.each_raw<ListedKey>(keys_sql, args, note);
  if (!read) co_return read.failure();
  KeyRange range{page.lower(), std::nullopt};
  if (keys.size() == 2) range.upper = keys[0];
  co_return range;
}

// The Link header of the page after this one, when there may be one.
inline web::Headers page_headers(const Page& page, const KeyRange& range) {
  web::Headers headers;
  if (range.upper) headers.set("Link", page.next_link(*range.upper));
  return headers;
}

}  // namespace selatan::api
