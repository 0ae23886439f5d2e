// The Authorization field against the token: the scheme in any letter case, then exactly the token.
#include "platform/web/bearer_token.hpp"

#include <gtest/gtest.h>

using selatan::web::bearer_matches;

TEST(BearerToken, MatchesOnlyTheSchemeAndExactlyTheToken) {
  const struct {
    const char* authorization;
    const char* token;
    bool matches;
  } cases[] = {
      {"Bearer abc123", "abc123", true},
      {"bearer abc123", "abc123", true},
      {"BEARER abc123", "abc123", true},
      {"Bearer abc12", "abc123", false},
      {"Bearer abc1234", "abc123", false},
      {"Bearer abc124", "abc123", false},
      {"Bearer ABC123", "abc123", false},
      {"Bearer  abc123", "abc123", false},
      {"Bearer abc123 ", "abc123", false},
      {"Basic abc123", "abc123", false},
      {"abc123", "abc123", false},
      {"Bearer", "abc123", false},
      {"", "abc123", false},
      {"Bearer ", "", false},  // no token is never a match
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_matches(c.authorization, c.token), c.matches) << c.authorization;
}
