// Fuzzes the decoding of request bodies into each request record (GetKonsumen, Transaksis, Transaksi_details).
// For every body: nothing crashes; a body that is not one well-formed JSON object leaves the record at its zero
// values; the decoded record encodes as valid UTF-8 JSON with the service's escaping (no raw < > & U+2028
// U+2029); and that JSON decodes back into the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "konsumen/write_body.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/record.hpp"
#include "transaksi/records.hpp"
#include "transaksi_detail/records.hpp"

namespace {

using selatan::fuzz::JsonText;
namespace json = selatan::json;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %s\n  text: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool escaped_as_the_service_does(std::string_view encoded) {
  if (encoded.find_first_of("<>&") != std::string_view::npos) return false;
  return encoded.find("\xE2\x80\xA8") == std::string_view::npos && encoded.find("\xE2\x80\xA9") == std::string_view::npos;
}

template <class Record>
void check(std::string_view body, bool object_body) {
  Record record;
  json::decode(body, record);
  const std::string encoded = json::encode(record).value();
  if (!object_body && encoded != json::encode(Record{}).value()) fail("a body that is not a JSON object set a field", encoded);
  if (!JsonText(encoded, true).object()) fail("the re-encoded record is not a valid UTF-8 JSON object", encoded);
  if (!escaped_as_the_service_does(encoded)) fail("the re-encoded record holds a byte the service escapes", encoded);

  Record again;
  json::decode(encoded, again);
  if (json::encode(again).value() != encoded) fail("the re-encoded record does not decode to the same record", encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool object_body = JsonText(body, false).object();
  check<selatan::konsumen::WriteBody>(body, object_body);
  check<selatan::transaksi::Transaksis>(body, object_body);
  check<selatan::transaksi_detail::Transaksi_details>(body, object_body);
  return 0;
}
