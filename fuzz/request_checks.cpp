// Fuzzes the three request checks. For every body: the result is empty or exactly one of the texts of the check's
// table; a second run on the same body gives the same result; and the body's record, re-encoded as JSON, gets the
// same result (a check depends only on the decoded record).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "konsumen/checks.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/record.hpp"
#include "transaksi/checks.hpp"
#include "transaksi_detail/checks.hpp"

namespace {

namespace json = selatan::json;

const std::string_view konsumen_results[] = {
    "Nik Can not be empty",        "Full_name Can not be empty", "Legal_name Can not be empty",
    "Email Can not be empty",      "Email Must be a valid email address",
    "Place_birth Can not be empty", "Date_birth Can not be empty", "Salary Can not be empty",
    "Foto_ktp Can not be empty",   "Foto_selfie Can not be empty",
};
const std::string_view transaksi_results[] = {
    "Id_konsumen Can not be empty", "No_kontrak Can not be empty", "Otr Can not be empty",
    "Admin_fee Can not be empty",   "Jml_cicilan Can not be empty", "Jml_bunga Can not be empty",
    "Nama_aset Can not be empty",
};
const std::string_view detail_results[] = {
    "Id_Transaksi Can not be empty", "Bulan Can not be empty", "Cicilan Can not be empty",
};

[[noreturn]] void fail(const char* what, std::string_view result) {
  std::fprintf(stderr, "invariant broken: %s\n  result: %.*s\n", what, static_cast<int>(result.size()), result.data());
  std::abort();
}

// The check of a body of that record, as the service runs it: decoded, then checked.
template <class Record>
std::string run(std::string_view body) {
  Record record;
  json::decode(body, record);
  const selatan::Result<void> checked = check(record);
  return checked ? std::string() : checked.error();
}

template <class Record, std::size_t N>
void examine(std::string_view body, const std::string_view (&table)[N]) {
  const std::string result = run<Record>(body);
  if (!result.empty() && std::find(std::begin(table), std::end(table), result) == std::end(table)) {
    fail("the result is not a text of the check's table", result);
  }
  if (run<Record>(body) != result) fail("a second run gives another result", result);

  Record record;
  json::decode(body, record);
  if (run<Record>(json::encode(record).value()) != result) fail("the re-encoded record gets another result", result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  examine<selatan::konsumen::WriteBody>(body, konsumen_results);
  examine<selatan::transaksi::Transaksis>(body, transaksi_results);
  examine<selatan::transaksi_detail::Transaksi_details>(body, detail_results);
  return 0;
}
