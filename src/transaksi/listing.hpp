// The contract listings: the query, byte for byte, that pairs each contract with its consumer (an inner join, so a
// contract whose consumer is missing is not listed), the condition appended to it for one consumer, and the row
// it sends for each contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "konsumen/records.hpp"
#include "transaksi/records.hpp"

namespace selatan::transaksi {

// Columns: all of transaksis, all of konsumens, then konsumen_id and id_transaksi (the alias arrives folded to
// lower case). The labels id, created_date and updated_date occur twice; the last occurrence counts.
inline constexpr std::string_view listing_sql =
    "Select transaksis.*,konsumens.*,transaksis.id_konsumen as konsumen_id, transaksis.id as Id_transaksi "
    "FROM konsumens join transaksis on transaksis.id_konsumen = konsumens.id";
static_assert(listing_sql.size() == 172);

// The listing's FROM clause, for the statements of a selection of contracts (api/selection.hpp).
inline constexpr std::string_view listing_from = listing_sql.substr(listing_sql.find(" FROM "));

// Appended to the listing: the contracts of one consumer.
inline constexpr std::string_view of_konsumen_sql = " where konsumens.id = ?";

// Pages of the listings, by the contract's id (api/page.hpp): the listed contracts' keys above a bound, and the
// condition of a page's key range, each joined to the listing after its own condition, if any.
inline constexpr std::string_view keys_sql =
    "Select transaksis.id as key FROM konsumens join transaksis on transaksis.id_konsumen = konsumens.id";
inline constexpr std::string_view keys_above_condition = "transaksis.id > ? order by transaksis.id";
inline constexpr std::string_view key_range_condition =
    "transaksis.id > ? and transaksis.id <= ? order by transaksis.id";

// The statement with one more condition: after " where ..." when it has one, else as its where clause.
inline std::string with_condition(std::string_view statement, std::string_view where, std::string_view condition) {
  std::string sql(statement);
  sql += where;
  sql += where.empty() ? " where " : " and ";
  sql += condition;
  return sql;
}

// A contract inside a listing.
struct ListedTransaksi {
  int64_t Id_transaksi = 0;
  transaksi::Transaksi Transaksi;

  static constexpr auto fields() {
    return std::tuple{record::field("Id_transaksi", &ListedTransaksi::Id_transaksi),
                      record::group("Transaksi", &ListedTransaksi::Transaksi)};
  }
};

// A consumer inside a listing.
struct ListedKonsumen {
  int64_t Konsumen_id = 0;
  konsumen::Konsumen Konsumen;

  static constexpr auto fields() {
    return std::tuple{record::field("Konsumen_id", &ListedKonsumen::Konsumen_id),
                      record::group("Konsumen", &ListedKonsumen::Konsumen)};
  }
};

// One contract with its consumer.
struct ContractWithKonsumen {
  ListedTransaksi Data_transaksi;
  ListedKonsumen Data_konsumen;

  static constexpr auto fields() {
    return std::tuple{record::nested("Data_transaksi", &ContractWithKonsumen::Data_transaksi),
                      record::nested("Data_konsumen", &ContractWithKonsumen::Data_konsumen)};
  }
};

}  // namespace selatan::transaksi
