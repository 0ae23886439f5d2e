// The verified tokens' cache: a holder found until its end and not after, the first put dropped first once it is
// full, a hash put again keeping its place.
#include "service/token_cache.hpp"

#include <gtest/gtest.h>

using namespace selatan;

namespace {

web::TokenHash hash_of(int i) { return web::token_hash("token-" + std::to_string(i)); }

}  // namespace

TEST(TokenCache, FindsAHolderUntilItsEnd) {
  service::TokenCache cache;
  cache.put(hash_of(1), {.name = "ani", .scopes = web::read_scope}, 1000.0);
  const auto found = cache.find(hash_of(1), 999.5);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "ani");
  EXPECT_EQ(found->scopes, web::read_scope);
  EXPECT_FALSE(cache.find(hash_of(1), 1000.0));
  EXPECT_FALSE(cache.find(hash_of(2), 10.0));
}

TEST(TokenCache, DropsTheFirstPutOnceFull) {
  service::TokenCache cache(3);
  for (int i = 1; i <= 3; ++i) cache.put(hash_of(i), {.name = "h" + std::to_string(i)}, 100.0);
  cache.put(hash_of(2), {.name = "h2 again"}, 200.0);  // already in: replaced where it is
  EXPECT_EQ(cache.size(), 3u);
  cache.put(hash_of(4), {.name = "h4"}, 100.0);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find(hash_of(1), 0));
  EXPECT_EQ(cache.find(hash_of(2), 150)->name, "h2 again");
  EXPECT_TRUE(cache.find(hash_of(3), 0));
  EXPECT_TRUE(cache.find(hash_of(4), 0));
  cache.put(hash_of(5), {.name = "h5"}, 100.0);
  EXPECT_FALSE(cache.find(hash_of(2), 0));
  EXPECT_EQ(cache.size(), 3u);
  // The default holds 10,000.
  service::TokenCache full;
  for (int i = 0; i < 10'001; ++i) full.put(hash_of(i), {.name = "x"}, 100.0);
  EXPECT_EQ(full.size(), 10'000u);
  EXPECT_FALSE(full.find(hash_of(0), 0));
  EXPECT_TRUE(full.find(hash_of(10'000), 0));
}
