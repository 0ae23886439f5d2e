// Simple case folding: every code point against ICU, and the comparison of keys with field names.
#include "platform/json/case_fold.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

using namespace selatan;

TEST(CaseFold, FoldsEveryCodePointAsIcuDoes) {
  int differences = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    auto want = static_cast<uint32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    auto got = static_cast<uint32_t>(json::simple_fold(static_cast<char32_t>(c)));
    if (got != want && ++differences <= 5)
      ADD_FAILURE() << "U+" << std::hex << c << " folds to U+" << got << ", ICU says U+" << want;
  }
  EXPECT_EQ(differences, 0);
}

TEST(CaseFold, ComparesTextsCodePointByCodePoint) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Full_name", "FULL_NAME", true},
      {"Full_name", "full_name", true},
      {"Nik", "Nikk", false},
      {"Nik", "", false},
      {"", "", true},
      {"Kode", "\xE2\x84\xAAode", true},              // KELVIN SIGN
      {"Status", "\xC5\xBFTATUS", true},              // LONG S
      {"Id", "\xC4\xB0" "d", false},                  // capital I with dot above: no simple fold
      {"Id", "\xC4\xB1" "d", false},                  // dotless i
      {"\xC3\x9F", "\xE1\xBA\x9E", true},             // sharp s and capital sharp s
      {"\xCE\xA3", "\xCF\x82", true},                 // capital sigma and final sigma
      {"\xD0\x96", "\xD0\xB6", true},                 // Cyrillic Zhe
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true}, // Deseret long I
      {"\xC3\xA9", "\xC3\x89", true},
      {"\xC3\xA9", "e", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xff", "\xC3\xBF", false},  // an invalid byte is not the code point of the same number
      {"\xED\xA0\x80", "\xED\xA0\x80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::equal_fold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(json::equal_fold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}
