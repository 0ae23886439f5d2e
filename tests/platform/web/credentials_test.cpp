// The credentials file's text: good and bad lines, the line number of the first bad one, and finding a token's
// credential by its SHA-256.
#include "platform/web/credentials.hpp"

#include <gtest/gtest.h>

using selatan::web::Credentials;
using selatan::web::read_scope;
using selatan::web::scope_for;
using selatan::web::token_hash;
using selatan::web::write_scope;

namespace {

// printf %s alpha | sha256sum
const std::string alpha = "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
// printf %s beta | sha256sum
const std::string beta = "f44e64e75f3948e9f73f8dfa94721c4ce8cbb4f265c4790c702b2d41cfbf2753";

}  // namespace

// The expected digests come from sha256sum rather than from token_hash, so a fault shared by the
// hashing and the hex parsing cannot cancel itself out here.
TEST(Credentials, HashIsTheTokensSha256) {
  // The last line has no line feed and still has to yield a credential; at(0) and at(1) below also
  // rely on the list keeping the order of the lines.
  auto parsed = Credentials::parse("a read " + alpha + "\nb read " + beta);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(token_hash("alpha"), parsed->list().at(0).hash);
  EXPECT_EQ(token_hash("beta"), parsed->list().at(1).hash);
  EXPECT_NE(token_hash("alph"), token_hash("alpha"));
}

// Blank lines, comments, tabs and a CR before the line feed leave no trace in the list, and a #
// ends the line even right after the digest. A name of 64 characters is the longest taken; 65
// fails in the next test.
TEST(Credentials, GoodTexts) {
  const struct {
    std::string text;
    // The int is a bit mask, so "read,write" gives read_scope | write_scope in one entry, while a
    // name on two lines gives two entries that are not merged.
    std::vector<std::pair<std::string, int>> names_and_scopes;
  } cases[] = {
      {"", {}},
      {"\n\n   \n\t\n", {}},
      {"# only a comment\n  # another\n", {}},
      {"reporting read " + alpha, {{"reporting", read_scope}}},
      {"loader write " + alpha + "\n", {{"loader", write_scope}}},
      {"ops read,write " + alpha + "  # the operators\n", {{"ops", read_scope | write_scope}}},
      {"\t a.b-c_D9 \t read \t " + alpha + "\r\n", {{"a.b-c_D9", read_scope}}},
      {"x read " + alpha + "#no blank before the comment", {{"x", read_scope}}},
      {"one read " + alpha + "\n\n# next\ntwo write " + beta, {{"one", read_scope}, {"two", write_scope}}},
      {"same read " + alpha + "\nsame write " + beta + "\n", {{"same", read_scope}, {"same", write_scope}}},
      {std::string(64, 'n') + " read " + alpha, {{std::string(64, 'n'), read_scope}}},
  };
  for (const auto& c : cases) {
    auto parsed = Credentials::parse(c.text);
    // The error is read only when the assertion fails, as a parsed result holds none.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& credential : parsed->list()) seen.emplace_back(credential.name, credential.scopes);
    EXPECT_EQ(seen, c.names_and_scopes) << c.text;
  }
}

TEST(Credentials, BadLinesAreNamedByNumber) {
  // The digest of alpha in capitals: with 64 characters it passes the length check and fails on
  // letter case alone.
  const std::string upper = "8ED3F6AD685B959EAD7022518E1AF76CD816F8E8EC7CCDDA1ED4018E8F2223F8";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"name read", "line 1: a credential is NAME SCOPES SHA256, three fields, but the line has 2"},
      {"name", "line 1: a credential is NAME SCOPES SHA256, three fields, but the line has 1"},
      {"a read " + alpha + " extra", "line 1: a credential is NAME SCOPES SHA256, three fields, but the line has 4"},
      {"ok read " + alpha + "\n\n# c\nbad admin " + alpha, "line 4: the scopes must be read, write or read,write"},
      {"a Read " + alpha, "line 1: the scopes must be read, write or read,write"},
      {"a write,read " + alpha, "line 1: the scopes must be read, write or read,write"},
      {"a read, " + alpha, "line 1: the scopes must be read, write or read,write"},
      {"a read, write " + alpha, "line 1: a credential is NAME SCOPES SHA256, three fields, but the line has 4"},
      {"a read,write,read " + alpha, "line 1: the scopes must be read, write or read,write"},
      {"a read " + alpha.substr(1), "line 1: the SHA-256 must be 64 hexadecimal digits"},
      {"a read " + alpha + "0", "line 1: the SHA-256 must be 64 hexadecimal digits"},
      {"a read " + upper, "line 1: the SHA-256 must be 64 lower-case hexadecimal digits"},
      {"a read " + alpha.substr(0, 63) + "g", "line 1: the SHA-256 must be 64 lower-case hexadecimal digits"},
      {"a/b read " + alpha, "line 1: the name may hold only letters, digits, '-', '_' and '.'"},
      {"n\xc3\xa4me read " + alpha, "line 1: the name may hold only letters, digits, '-', '_' and '.'"},
      {std::string(65, 'n') + " read " + alpha, "line 1: the name is longer than 64 characters"},
      {"a read " + alpha + "\nb read " + beta + "\nc  read", "line 3: a credential is NAME SCOPES SHA256, three "
                                                              "fields, but the line has 2"},
  };
  for (const auto& c : cases) {
    auto parsed = Credentials::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// A token is hashed before it is compared, so the stored digest given as a token (alpha.c_str()
// below) finds nothing.
TEST(Credentials, FindsTheTokensCredentialOnly) {
  auto parsed = Credentials::parse("first read " + alpha + "\nsecond write " + beta + "\n");
  ASSERT_TRUE(parsed);
  const auto* found = parsed->find("alpha");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "first");
  ASSERT_NE(parsed->find("beta"), nullptr);
  EXPECT_EQ(parsed->find("beta")->name, "second");
  for (const char* token : {"", "alph", "alphaa", "Alpha", "beta ", alpha.c_str()})
    EXPECT_EQ(parsed->find(token), nullptr) << token;
  // A default-constructed list is empty and answers with a null pointer, as for an unknown token.
  EXPECT_EQ(Credentials().find("alpha"), nullptr);
}

// Methods compare by exact case, and whatever is not GET or HEAD needs the write scope, so "get"
// and OPTIONS fall on that side.
TEST(Credentials, ReadIsForGetAndHeadWriteForTheRest) {
  for (const char* m : {"GET", "HEAD"}) EXPECT_EQ(scope_for(m), read_scope) << m;
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "get"}) EXPECT_EQ(scope_for(m), write_scope) << m;
}
