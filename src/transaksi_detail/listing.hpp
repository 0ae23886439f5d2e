// The instalment listings: the query, byte for byte, that keeps each instalment whose contract exists, the
// condition appended to it for one consumer, and what they send: the contract listing beside the instalments.
#pragma once

#include <string_view>
#include <vector>

#include "transaksi/listing.hpp"
#include "transaksi_detail/records.hpp"

namespace selatan::transaksi_detail {

// Columns: exactly those of transaksi_details.
inline constexpr std::string_view listing_sql =
    "Select transaksi_details.* FROM transaksi_details join transaksis on transaksis.id = "
    "transaksi_details.id__transaksi";
static_assert(listing_sql.size() == 116);

// Appended to the listing: the instalments of every contract of one consumer (id_konsumen is the contract's
// column), whether or not that consumer's row exists.
inline constexpr std::string_view of_konsumen_sql = " where id_konsumen = ?";

// A page's instalments: those of the contracts whose ids are in its key range (api/page.hpp), whether or not the
// contract's consumer exists, in their own id order.
inline constexpr std::string_view key_range_condition =
    "transaksis.id > ? and transaksis.id <= ? order by transaksi_details.id";

// The contracts with their consumers beside the instalments.
struct Listing {
  std::vector<transaksi::ContractWithKonsumen> Transaksis;
  std::vector<transaksi_detail::Transaksi_details> Transaksi_details;

  static constexpr auto fields() {
    return std::tuple{record::list("Transaksis", &Listing::Transaksis),
                      record::list("Transaksi_details", &Listing::Transaksi_details)};
  }
};

}  // namespace selatan::transaksi_detail
