// Cell texts (UTF-8 repair, the 32767-character cut, XML escaping) and number texts, case by case.
#include "platform/xlsx/cell_text.hpp"
#include "platform/xlsx/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace selatan::xlsx;

namespace {

// Counts copies of the whole sequence, not bytes: 32768 copies of the two-byte e_acute are 32768
// characters in 65536 bytes, which tells a limit on characters from one on bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(XlsxCellText, CutsAtWholeCharactersAndRepairsBrokenUtf8) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80", fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    // Each byte that belongs to no valid sequence becomes one U+FFFD, so a truncated \xE2\x82
    // gives two. The cut comes at 32767 characters after repair, and a four-byte character counts
    // as one: 32766 letters plus grin fit whole. "ok\xFF" "bad" is split because the b would
    // otherwise be read as part of the hex escape.
    std::string in, out;
  } cases[] = {
      {"short ascii", "Budi ", "Budi "},
      {"exactly the limit", repeat("a", 32767), repeat("a", 32767)},
      {"one over", repeat("a", 32768), repeat("a", 32767)},
      {"two-byte characters", repeat(e_acute, 32768), repeat(e_acute, 32767)},
      {"three-byte at the cut", repeat("a", 32766) + euro + "z", repeat("a", 32766) + euro},
      {"four-byte at the cut", repeat("a", 32766) + grin + "z", repeat("a", 32766) + grin},
      {"four-byte just past the cut", repeat("a", 32767) + grin, repeat("a", 32767)},
      {"stray bytes", "ok\xFF" "bad\x80", "ok" + fffd + "bad" + fffd},
      {"sequence cut short at the end", "ab\xE2\x82", "ab" + fffd + fffd},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"repaired bytes count as characters", repeat("\xFF", 32768), repeat(fffd, 32767)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_text(c.in), c.out) << c.name;
    // fits_cell must hold exactly when cell_text changes nothing, so a repair counts as not
    // fitting just as a cut does.
    EXPECT_EQ(fits_cell(c.in), c.in == c.out) << c.name;
  }
}

TEST(XlsxCellText, EscapesForXmlAndKeepsWhatReadersWouldLose) {
  struct Case {
    // Text that already looks like an _xHHHH_ escape gets its first underscore written as _x005F_,
    // or a reader would decode it; near misses such as a capital X stay. XML parsing turns a bare
    // carriage return into a line feed, hence &#xD;. The explicit length 9 keeps the embedded NUL
    // and what follows.
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a&b<c>d\"e'", "a&amp;b&lt;c&gt;d\"e'"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"cr\r\n", "cr&#xD;\n"},
      {std::string("nul\0bell\x07", 9), "nul_x0000_bell_x0007_"},
      {"\x1F\x0B", "_x001F__x000B_"},
      {"_x0041_ and _X0041_ and _x00G1_ and _x0041", "_x005F_x0041_ and _X0041_ and _x00G1_ and _x0041"},
      {"\xEF\xBF\xBE|\xEF\xBF\xBF|\xEF\xBF\xBD", "_xFFFE_|_xFFFF_|\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The leading < shows that the function appends and does not escape what the string already
    // holds.
    std::string out = "<";
    append_xml_text(out, c.in);
    EXPECT_EQ(out, "<" + c.out) << c.in;
  }
}

TEST(XlsxCellText, SpacePreservedOnlyForWhiteSpaceAtAnEnd) {
  for (const char* yes : {" a", "a ", "\ta", "a\t", "\ra", "a\n", " "}) EXPECT_TRUE(needs_space_preserve(yes)) << yes;
  for (const char* no : {"", "a", "a b", "a\tb", "\xC2\xA0" "a"}) EXPECT_FALSE(needs_space_preserve(no)) << no;
}

TEST(XlsxDecimal, ShortestRoundTripWithoutExponent) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {33010, "33010"},
      {33010.0 + 7.0 / 24.0, "33010.291666666664"},
      {61, "61"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {5000000, "5000000"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "0.00000015"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_decimal(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // Written without an exponent these extremes run to hundreds of digits, so they are checked by
  // parsing back to the same double.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 1.0 / 3.0}) {
    std::string out;
    append_decimal(out, v);
    EXPECT_EQ(out.find_first_of("eE"), std::string::npos) << out;
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
  }
}

TEST(XlsxDecimal, IntegersExactly) {
  // The minimum's magnitude is one more than the maximum, so code that negates before printing
  // would overflow on it.
  for (auto [in, out] : {std::pair<std::int64_t, const char*>{0, "0"},
                         {-42, "-42"},
                         {9223372036854775807, "9223372036854775807"},
                         {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}}) {
    std::string s;
    append_integer(s, in);
    EXPECT_EQ(s, out);
  }
}
