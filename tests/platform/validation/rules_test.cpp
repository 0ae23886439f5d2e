// The Required and Email rules and the message table.
#include "platform/validation/rules.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace selatan::validation;

TEST(Required, AcceptsATextWithSomethingBesidesWhiteSpace) {
  struct Case {
    std::string text;
    bool present;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"\t \t", false},
      {"\n\r\v\f", false},
      {"\xC2\x85\xC2\xA0", false},                    // NEL, no-break space
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", false},  // ogham space mark, en quad, hair space
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", false},
      {"x", true},
      {"  x  ", true},
      {"\xE3\x80\x80x", true},
      {std::string("\0", 1), true},                    // NUL is not white space
      {"\xE2\x80\x8B", true},                          // zero width space is not white space
      {"\xEF\xBB\xBF", true},                          // nor is the byte order mark
      {"\xE1\xA0\x8E", true},                          // nor the Mongolian vowel separator
      {"\xC2", true},                                  // a byte that is not UTF-8 is content
      {" \xE2\x80", true},
      {"\xE0\x80\xA0", true},                          // an overlong blank is not a blank
  };
  for (const auto& c : cases) EXPECT_EQ(is_present(c.text), c.present) << '"' << c.text << '"';
}

TEST(Required, AcceptsAnyIntegerButZero) {
  EXPECT_FALSE(is_present(int64_t{0}));
  EXPECT_TRUE(is_present(int64_t{1}));
  EXPECT_TRUE(is_present(int64_t{-1}));
  EXPECT_TRUE(is_present(INT64_MIN));
}

TEST(Email, MatchesTheWholeTextAgainstThePattern) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"budi@example.com", true},
      {"b.u.d.i@mail.example.co.id", true},
      {"!#$%&'*+/=?^_`{|}~-@x.y", true},
      {"a_b@sub_domain.example", true},
      {"a@b-c.d-e", true},
      {"a@1.2", true},
      {"a@b.c_", true},
      {"a@b.c-", false},                 // a last label cannot end in a hyphen
      {"a@b.-c", false},                 // nor begin with one
      {"a@b._c", false},                 // nor with an underscore
      {"a@-b.c", false},
      {"a@b-.c", false},
      {"budi@example", false},           // no dot in the domain
      {"budi@example.", false},
      {"@example.com", false},
      {"budi.@example.com", false},
      {".budi@example.com", false},
      {"bu..di@example.com", false},
      {"budi@@example.com", false},
      {"budi@exa mple.com", false},
      {" budi@example.com", false},
      {"budi@example.com ", false},
      {"budi@example.com\n", false},     // $ is the very end of the text
      {"\nbudi@example.com", false},
      {"budi@example.com\nx@y.z", false},
      {"b\xC3\xBC" "di@example.com", false},  // \w is ASCII only
      {"budi@ex\xC3\xA4mple.com", false},
      {"budi@example.c\xC3\xB6m", false},
      {std::string("budi@example.com\0", 17), false},
      {"", false},
      {std::string(100000, 'a') + "@" + std::string(100000, 'b') + ".c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_email(c.text), c.valid) << '"' << c.text.substr(0, 60) << '"';
}

TEST(Messages, NameEachRule) {
  EXPECT_EQ(message(Rule::Required), "Can not be empty");
  EXPECT_EQ(message(Rule::Email), "Must be a valid email address");
}
