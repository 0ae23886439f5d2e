// Request-body decoding: bodies through the decoder into a sample record that starts filled, so that "left
// alone" and "set to zero" differ; the grammar checked against RapidJSON on many generated bodies.
#include "platform/json/decode.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <random>

#include "konsumen/write_body.hpp"
#include "transaksi/records.hpp"

using namespace selatan;

namespace {

// Used as a group in Sample: Nama and Umur are matched as top-level keys of the body, not inside a
// "Data" object.
struct Inner {
  std::string Nama;
  int64_t Umur = 0;

  // Pairs the name looked up in a body with the member it fills.
  static constexpr auto fields() {
    return std::tuple{record::field("Nama", &Inner::Nama), record::field("Umur", &Inner::Umur)};
  }
};

// Its one field shares the name Id with Sample, so a value that strays into the nested record
// shows up as a changed Sub in show().
struct Listed {
  int64_t Id = 0;
  static constexpr auto fields() { return std::tuple{record::field("Id", &Listed::Id)}; }
};

// Two fields whose names differ only in case (Kode, KODE), a group, a point in time, a nested record and a
// list (neither of which a body fills), and a name with an "s" for the long-s fold.
struct Sample {
  int64_t Id = 0;
  Inner Data;
  std::string Kode;
  std::string KODE;
  std::string Status;
  Time Waktu;
  Listed Sub;
  std::vector<Listed> Items;

  // The order counts. Kode stands before KODE, and a key such as "kode" that matches neither
  // exactly goes to the first one that folds alike. Swapping the two would break the expectations
  // on folded keys.
  static constexpr auto fields() {
    using record::field;
    return std::tuple{field("Id", &Sample::Id),           record::group("Data", &Sample::Data),
                      field("Kode", &Sample::Kode),       field("KODE", &Sample::KODE),
                      field("Status", &Sample::Status),   field("Waktu", &Sample::Waktu),
                      record::nested("Sub", &Sample::Sub), record::list("Items", &Sample::Items)};
  }
};

// Kode and KODE get different values so that a write to the wrong one is visible. Items stays
// empty and shows as Items=0.
Sample filled() {
  Sample s;
  s.Id = 7;
  s.Data = {"awal", 5};
  s.Kode = "k";
  s.KODE = "K";
  s.Status = "s";
  s.Waktu = *parse_rfc3339("2000-01-01T00:00:00Z");
  s.Sub.Id = 3;
  return s;
}

// Puts the whole record on one line, so a single string comparison also catches a change to a
// field the body should have left alone. The "name=value" parts parted by single spaces are what
// with() searches, so the two must change together.
std::string show(const Sample& s) {
  return "Id=" + std::to_string(s.Id) + " Nama=" + s.Data.Nama + " Umur=" + std::to_string(s.Data.Umur) +
         " Kode=" + s.Kode + " KODE=" + s.KODE + " Status=" + s.Status + " Waktu=" + rfc3339(s.Waktu).value() +
         " Sub=" + std::to_string(s.Sub.Id) + " Items=" + std::to_string(s.Items.size());
}

// The expected text for bodies that must change nothing, and the base that with() edits.
const std::string untouched = show(filled());

// Starts from a newly filled record for each body, so cases cannot affect one another. The outcome
// is judged by the record alone.
std::string decoded(std::string_view body) {
  Sample s = filled();
  json::decode(body, s);
  return show(s);
}

// The untouched summary with some fields replaced, e.g. with({"Id=1", "Kode=x"}).
std::string with(std::initializer_list<std::string_view> changes) {
  // Edits a copy of the summary. The names passed in must be ones that show() prints, and the
  // value being replaced must hold no space, since a space marks its end.
  std::string out = untouched;
  for (std::string_view change : changes) {
    // Keeps the "=" in the name, so that "Kode=" cannot match a longer name that starts the same
    // way.
    auto name = change.substr(0, change.find('=') + 1);
    // Searching with a leading space ties the match to the start of a name. For "Umur=9" it finds
    // " Umur=", steps over the space, and replaces "Umur=5" up to the next space.
    auto at = out.find(" " + std::string(name));
    // Id comes first in the summary and has no space before it, so it is recognised at position 0
    // instead.
    at = out.compare(0, name.size(), name) == 0 ? 0 : at + 1;
    // The last part, Items, has no space after it; the replacement then runs to the end of the
    // text.
    auto end = out.find(' ', at + name.size());
    out.replace(at, (end == std::string::npos ? out.size() : end) - at, change);
  }
  return out;
}

// The body is a std::string so that it can hold a NUL byte. Such a body needs an explicit length,
// as in the one of 9 bytes: 8 for {"Id":1} and one for the NUL.
struct Case {
  std::string body;
  std::string want;
};

// EXPECT_EQ does not stop the loop, so one run reports all failing bodies of a table.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.want) << "body: " << c.body;
}

// The first expectation is written out in full rather than through with(), which also pins the
// layout of show(). Sub and Items keep their starting values because the body does not name them.
TEST(JsonDecode, TakesAWellFormedObjectWithWhiteSpaceAround) {
  run({
      {R"({"Id":1,"Nama":"x","Umur":2,"Kode":"a","KODE":"b","Status":"c","Waktu":"2024-02-29T10:11:12+07:00"})",
       "Id=1 Nama=x Umur=2 Kode=a KODE=b Status=c Waktu=2024-02-29T10:11:12+07:00 Sub=3 Items=0"},
      {" \t\r\n{ \"Id\" :\n1 , \"Kode\"\t:\"a\" }\r\n ", with({"Id=1", "Kode=a"})},
      {"{}", untouched},
      {"{ }", untouched},
  });
}

// Many of the faults sit under "z", a key Sample does not have: a value that is going to be
// skipped must still obey the grammar. Id would turn from 7 to 1 if fields were set before the end
// of the body had been checked.
TEST(JsonDecode, SetsNothingUnlessTheWholeBodyIsOneWellFormedObject) {
  // Each malformed body starts with a member that would otherwise set Id.
  run({
      {"", untouched},
      {" \n\t", untouched},
      {R"({"Id":1)", untouched},
      {R"({"Id":1,})", untouched},
      {R"({"Id":1}})", untouched},
      {R"({"Id":1} x)", untouched},
      {R"({"Id":1}{})", untouched},
      {R"({"Id":1} {"Id":2})", untouched},
      {R"({'Id':1})", untouched},
      {R"({Id:1})", untouched},
      {R"({"Id" 1})", untouched},
      {R"({"Id":1 "Kode":"a"})", untouched},
      {R"({"Id":1,,"Kode":"a"})", untouched},
      {R"({"Id":01})", untouched},
      {R"({"Id":+1})", untouched},
      {R"({"Id":1,"z":.5})", untouched},
      {R"({"Id":1,"z":1.})", untouched},
      {R"({"Id":1,"z":1e})", untouched},
      {R"({"Id":1,"z":1e+})", untouched},
      {R"({"Id":1,"z":-})", untouched},
      {R"({"Id":1,"z":NaN})", untouched},
      {R"({"Id":1,"z":Infinity})", untouched},
      {R"({"Id":1,"z":tru})", untouched},
      {R"({"Id":1,"z":nul})", untouched},
      {R"({"Id":1,"z":True})", untouched},
      {R"({"Id":1,"z":[1,2,]})", untouched},
      {R"({"Id":1,"z":[1 2]})", untouched},
      {R"({"Id":1,"z":{"a"}})", untouched},
      {R"({"Id":1,"z":{"a":1,}})", untouched},
      {R"({"Id":1,"z":[}]})", untouched},
      {R"({"Id":1,"z":{]})", untouched},
      {"{\"Id\":1,\"Kode\":\"a\tb\"}", untouched},      // raw control byte in a string
      {"{\"Id\":1,\"Kode\":\"a\nb\"}", untouched},
      {R"({"Id":1,"Kode":"\x41"})", untouched},         // unknown escape
      {R"({"Id":1,"Kode":"\u12G4"})", untouched},
      {R"({"Id":1,"Kode":"\u12"})", untouched},
      {R"({"Id":1,"Kode":"abc)", untouched},
      {R"({"Id":1,"Kode":"abc\"})", untouched},
      {"\xEF\xBB\xBF{\"Id\":1}", untouched},             // a byte order mark is not white space
      {std::string("{\"Id\":1}\0", 9), untouched},
      {"{\"Id\":1}\f", untouched},
      {"{\"Id\":1}\v", untouched},
      {"/*c*/{\"Id\":1}", untouched},
      {"{\"Id\":1} // c", untouched},
      {"{\"Id\":1,\"z\":\xff}", untouched},
  });
}

// The array and the string both contain a complete object that would set Id, so these bodies also
// show that the decoder does not look inside them for one.
TEST(JsonDecode, SetsNothingFromATopLevelValueThatIsNotAnObject) {
  run({
      {R"([{"Id":1}])", untouched},
      {R"("{\"Id\":1}")", untouched},
      {"1", untouched},
      {"null", untouched},
      {"true", untouched},
      {"[]", untouched},
  });
}

// "kOdE" equals neither Kode nor KODE exactly but folds to both, and Kode is declared first, so it
// gets the value. The keys with an extra or missing character show that the whole name must match,
// not a prefix.
TEST(JsonDecode, SelectsTheExactNameFirstThenTheFirstNameEqualUnderCaseFolding) {
  run({
      {R"({"Kode":"a"})", with({"Kode=a"})},
      {R"({"KODE":"a"})", with({"KODE=a"})},      // exact match beats the earlier fold match
      {R"({"kode":"a"})", with({"Kode=a"})},      // no exact match: the first field that folds alike
      {R"({"kOdE":"a"})", with({"Kode=a"})},
      {R"({"nama":"n","UMUR":9,"iD":4})", with({"Id=4", "Nama=n", "Umur=9"})},  // group fields at the top
      {R"({"\u212Aode":"a"})", with({"Kode=a"})},         // KELVIN SIGN folds to k
      {"{\"\xE2\x84\xAAODE\":\"a\"}", with({"Kode=a"})},   // the same, written raw
      {R"({"\u017Ftatus":"a"})", with({"Status=a"})},     // LONG S folds to s
      {R"({"\u004Bode":"a"})", with({"Kode=a"})},         // an escaped key is compared by its value
      {R"({"\u0130d":1})", untouched},                    // capital I with dot has no simple fold to i
      {R"({"\u0131d":1})", untouched},                    // nor has dotless i
      {"{\"Kode\xff\":\"a\"}", untouched},
      {R"({"Kode ":"a"})", untouched},
      {R"({"Kod":"a"})", untouched},
      {R"({"Kodee":"a"})", untouched},
  });
}

// Id is set after the skipped value in these bodies, or between two of them, which proves that
// decoding resumes at the right place. The Id inside "zzz" must not reach the outer record, and
// Nama inside "Data" is not found because group fields are matched at the top level only.
TEST(JsonDecode, SkipsUnknownKeysGroupNamesAndNestedRecords) {
  run({
      {R"({"zzz":{"Id":9,"a":[1,{"b":null}]},"Id":1,"q":[[],{}]})", with({"Id=1"})},
      {R"({"Data":{"Nama":"x"},"Id":1})", with({"Id=1"})},
      {R"({"Sub":{"Id":9},"Items":[{"Id":1}],"Id":1})", with({"Id=1"})},
      {R"({"Sub":5,"Items":"x","Id":1})", with({"Id=1"})},
  });
}

// Keys count as equal when they select the same field, not when they are spelled alike. In the
// third body Kode goes from a to b to d, while the exact key KODE takes c. A later value replaces
// the earlier one only if the field accepts it.
TEST(JsonDecode, TheLaterOfTwoEqualKeysWins) {
  run({
      {R"({"Id":1,"Id":2})", with({"Id=2"})},
      {R"({"Id":1,"id":2})", with({"Id=2"})},
      {R"({"kode":"a","Kode":"b","KODE":"c","kode":"d"})", with({"Kode=d", "KODE=c"})},
      {R"({"Id":1,"Id":"x"})", with({"Id=1"})},   // a later value of the wrong kind leaves the earlier one
      {R"({"Id":1,"Id":null})", with({"Id=1"})},
      {R"({"Id":1,"Id":1.5})", with({"Id=1"})},
  });
}

// The form of the number decides, not its value: 1.0 and 1e3 are whole numbers yet leave Id at 7.
// The limits are tested from both sides, so 9223372036854775807 is taken and 9223372036854775808
// is not, with no wrapping or clamping.
TEST(JsonDecode, IntegerFieldsTakeOnlyPlainDecimalIntegersWithinSixtyFourBits) {
  run({
      {R"({"Id":0})", with({"Id=0"})},
      {R"({"Id":-5})", with({"Id=-5"})},
      {R"({"Id":-0})", with({"Id=0"})},
      {R"({"Id":9223372036854775807})", with({"Id=9223372036854775807"})},
      {R"({"Id":-9223372036854775808})", with({"Id=-9223372036854775808"})},
      {R"({"Id":9223372036854775808})", untouched},
      {R"({"Id":-9223372036854775809})", untouched},
      {R"({"Id":100000000000000000000000000000000})", untouched},
      {R"({"Id":1.0})", untouched},
      {R"({"Id":1e3})", untouched},
      {R"({"Id":1E3})", untouched},
      {R"({"Id":5000000.0})", untouched},
      {R"({"Id":"5"})", untouched},
      {R"({"Id":true})", untouched},
      {R"({"Id":false})", untouched},
      {R"({"Id":null})", untouched},
      {R"({"Id":{}})", untouched},
      {R"({"Id":[1]})", untouched},
      // Decoding goes on after a value it does not take, however large the number.
      {R"({"Id":"5","Umur":1e400,"Kode":"a","Status":1e-400})", with({"Kode=a"})},
      {"{\"Id\":1" + std::string(400, '0') + ",\"Kode\":\"a\"}", with({"Kode=a"})},
  });
}

TEST(JsonDecode, TextFieldsTakeStringsWithEscapesResolvedAndBadUtf8Replaced) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  run({
      {R"({"Kode":""})", with({"Kode="})},
      {R"({"Kode":"a\"b\\c\/d"})", with({"Kode=a\"b\\c/d"})},
      {R"({"Kode":"\b\f\n\r\t"})", with({"Kode=\b\f\n\r\t"})},
      {R"({"Kode":"\u00e9\u20AC"})", with({"Kode=\xC3\xA9\xE2\x82\xAC"})},
      {R"({"Kode":"\ud83d\ude00"})", with({"Kode=\xF0\x9F\x98\x80"})},
      {R"({"Kode":"\ud800"})", with({"Kode=" + fffd})},
      {R"({"Kode":"\udc00"})", with({"Kode=" + fffd})},
      {R"({"Kode":"\udc00\ud800"})", with({"Kode=" + fffd + fffd})},
      {R"({"Kode":"\ud800\ud800"})", with({"Kode=" + fffd + fffd})},
      {R"({"Kode":"\ud800\ud83d\ude00"})", with({"Kode=" + fffd + "\xF0\x9F\x98\x80"})},
      {R"({"Kode":"\ud800x"})", with({"Kode=" + fffd + "x"})},
      {R"({"Kode":"\ud800\u0041"})", with({"Kode=" + fffd + "A"})},
      {R"({"Kode":"\ud800\n"})", with({"Kode=" + fffd + "\n"})},
      {"{\"Kode\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
       with({"Kode=caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"})},
      {"{\"Kode\":\"a\xff" "b\"}", with({"Kode=a" + fffd + "b"})},
      {"{\"Kode\":\"\xC3\"}", with({"Kode=" + fffd})},                                 // cut short
      {"{\"Kode\":\"\xC0\xAF\"}", with({"Kode=" + fffd + fffd})},                       // overlong
      {"{\"Kode\":\"\xE0\x80\xAF\"}", with({"Kode=" + fffd + fffd + fffd})},            // overlong
      {"{\"Kode\":\"\xED\xA0\x80\"}", with({"Kode=" + fffd + fffd + fffd})},            // surrogate
      {"{\"Kode\":\"\xF4\x90\x80\x80\"}", with({"Kode=" + fffd + fffd + fffd + fffd})}, // beyond U+10FFFF
      {"{\"Kode\":\"\x7f\"}", with({"Kode=\x7f"})},
      {R"({"Kode":5})", untouched},
      {R"({"Kode":null})", untouched},
      {R"({"Kode":false})", untouched},
      {R"({"Kode":{"a":"b"}})", untouched},
      {R"({"Kode":["a"]})", untouched},
  });
  // Compared directly with an explicit length, because a plain literal would end at the NUL and
  // the test would then see only "a".
  Sample s;
  json::decode(R"({"Kode":"a\u0000b"})", s);
  EXPECT_EQ(s.Kode, std::string("a\0b", 3));
}

TEST(JsonDecode, ATimeFieldTakesNullOrRfc3339AndAnythingElseEndsDecoding) {
  run({
      {R"({"Waktu":"2024-02-29T10:11:12.5Z","Id":1})", with({"Waktu=2024-02-29T10:11:12.5Z", "Id=1"})},
      {R"({"Waktu":"2024\u002d02-29T10:11:12Z"})", with({"Waktu=2024-02-29T10:11:12Z"})},
      {R"({"waktu":null,"Id":1})", with({"Id=1"})},
      {R"({"Id":1,"Waktu":"2024-02-30T00:00:00Z","Kode":"a","Id":2})", with({"Id=1"})},
      {R"({"Id":1,"Waktu":"2024-02-29","Kode":"a"})", with({"Id=1"})},
      {R"({"Id":1,"Waktu":"","Kode":"a"})", with({"Id=1"})},
      {R"({"Id":1,"Waktu":5,"Kode":"a"})", with({"Id=1"})},
      {R"({"Id":1,"Waktu":true,"Kode":"a"})", with({"Id=1"})},
      {R"({"Id":1,"Waktu":{},"Kode":"a"})", with({"Id=1"})},
      {R"({"Id":1,"Waktu":[],"Kode":"a"})", with({"Id=1"})},
      {R"({"Waktu":"x","Id":1})", untouched},
      // A value that ended decoding does not undo an earlier good one of the same field.
      {R"({"Waktu":"2024-02-29T10:11:12Z","WAKTU":"x","Id":1})", with({"Waktu=2024-02-29T10:11:12Z"})},
      // The body after the end of decoding must still be well-formed.
      {R"({"Id":1,"Waktu":5,"Kode":})", untouched},
      {R"({"Id":1,"Waktu":5,"Kode":"a")", untouched},
  });
}

// A decoder that called itself for each level would risk running out of stack at 200000 levels. Id
// follows the deep value, so the skip must also end at exactly the right bracket.
TEST(JsonDecode, SkipsValuesNestedDeeperThanAnyStackAllows) {
  const std::size_t depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(decoded(R"({"z":)" + deep + R"(,"Id":1})"), with({"Id=1"}));
  std::string objects;
  // Gives {"a":{"a": and so on around a single 1, to cover objects as well as arrays.
  for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(depth, '}');
  EXPECT_EQ(decoded(R"({"z":)" + objects + R"(,"Id":1})"), with({"Id=1"}));
  // One closing bracket short, so the final brace meets an open array. The body is malformed and
  // the Id set in front of it must not count.
  std::string unbalanced = std::string(depth, '[') + std::string(depth - 1, ']');
  EXPECT_EQ(decoded(R"({"Id":1,"z":)" + unbalanced + "}"), untouched);
}

// Checks the field lists of real request records along with the decoder. Keys at the top of the
// body reach both the outer record, such as Date_birth and Id, and the record inside it, such as
// Konsumen.Nik and Transaksi.Id_konsumen. Updated_date is not in the body and stays zero.
TEST(JsonDecode, FillsTheServiceRequestRecords) {
  konsumen::WriteBody k;
  json::decode(R"({"nik":"1","FULL_NAME":"Budi","Salary":5,"Date_birth":"1990-05-17","Email":"b@x.id"})", k);
  EXPECT_EQ(k.Konsumen.Nik, "1");
  EXPECT_EQ(k.Konsumen.Full_name, "Budi");
  EXPECT_EQ(k.Konsumen.Salary, 5);
  EXPECT_EQ(k.Konsumen.Email, "b@x.id");
  EXPECT_EQ(k.Date_birth, "1990-05-17");

  transaksi::Transaksis t;
  json::decode(R"({"Id":3,"Id_konsumen":4,"Created_date":"2024-01-02T03:04:05Z","No_kontrak":"K1"})", t);
  EXPECT_EQ(t.Id, 3);
  EXPECT_EQ(t.Transaksi.Id_konsumen, 4);
  EXPECT_EQ(t.Transaksi.No_kontrak, "K1");
  EXPECT_EQ(rfc3339(t.Created_date).value(), "2024-01-02T03:04:05Z");
  EXPECT_TRUE(t.Updated_date.is_zero());
}

// What the decoder calls well-formed agrees with RapidJSON on generated bodies, except where RapidJSON refuses
// valid JSON (numbers beyond the range of a double).
TEST(JsonDecode, AgreesWithRapidJsonOnWhatIsWellFormed) {
  // Whole tokens are mixed with broken ones, so that random joins give valid values as well as
  // near misses. No piece spells Id; one that did could overwrite the member used below to read
  // the verdict.
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", " ", "\n", "\t", "\"a\"", "\"\\n\"", "\"\\u00e9\"", "\"\\udc00\"", "\"\\q\"",
      "\"", "\\", "\"\x01\"", "\"\xff\"", "\xff", "1", "0", "-", "-1", ".", "5", "e", "E", "+", "0.5", "1e5",
      "true", "tru", "false", "null", "nulll", "x", "\"k\":", "\"k\":1", "\"u\\u0041\"", "\\u", "/"};
  // The fixed seed makes the sequence repeatable, so a body that fails will come up again on the
  // next run with the same library.
  std::mt19937 random(20240229);
  // Both bounds are inclusive, hence size() - 1 for the index; a fragment has 1 to 12 pieces.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(1, 12);
  int agreed_valid = 0, compared = 0;
  for (int n = 0; n < 40000; ++n) {
    std::string fragment;
    for (std::size_t k = length(random); k > 0; --k) fragment += pieces[pick(random)];
    // Id stands before the fragment, and a malformed body sets nothing, so Id tells whether the
    // whole body was accepted.
    std::string body = R"({"Id":1,"z":)" + fragment + "}";
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    // Pieces can join into such a number: "1e5", "5" and "5" make 1e555, which is valid JSON but
    // too large for a double. These bodies are left out before being counted.
    if (doc.GetParseError() == rapidjson::kParseErrorNumberTooBig) continue;
    bool reference = !doc.HasParseError();
    // Starts with Id at 0, so a 1 can only come from this body.
    Sample s;
    json::decode(body, s);
    bool ours = s.Id == 1;
    EXPECT_EQ(ours, reference) << "body: " << body;
    ++compared;
    // Adds 1 only when both accept, so bodies on which the two disagree are not counted as valid.
    agreed_valid += reference && ours;
  }
  // The generator must reach both verdicts for the comparison to mean anything.
  EXPECT_GT(agreed_valid, 0);
  // Strictly less, so at least one compared body was not accepted by both.
  EXPECT_LT(agreed_valid, compared);
}

}  // namespace
