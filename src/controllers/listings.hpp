// The two listing queries of contracts and instalments, byte for byte, and the conditions appended to them for
// one consumer. The contract listing pairs each contract with its consumer (an inner join, so a contract whose
// consumer is missing is not listed); the instalment listing keeps each instalment whose contract exists.
#pragma once

#include <string_view>

namespace selatan::controllers::listings {

// Columns: all of transaksis, all of konsumens, then konsumen_id and id_transaksi (the alias arrives folded to
// lower case). The labels id, created_date and updated_date occur twice; the last occurrence counts.
inline constexpr std::string_view contracts =
    "Select transaksis.*,konsumens.*,transaksis.id_konsumen as konsumen_id, transaksis.id as Id_transaksi "
    "FROM konsumens join transaksis on transaksis.id_konsumen = konsumens.id";
static_assert(contracts.size() == 172);

// Columns: exactly those of transaksi_details.
inline constexpr std::string_view instalments =
    "Select transaksi_details.* FROM transaksi_details join transaksis on transaksis.id = "
    "transaksi_details.id__transaksi";
static_assert(instalments.size() == 116);

// Appended to the contract listing: the contracts of one consumer.
inline constexpr std::string_view contracts_of_konsumen = " where konsumens.id = ?";
// Appended to the instalment listing: the instalments of every contract of one consumer (id_konsumen is the
// contract's column), whether or not that consumer's row exists.
inline constexpr std::string_view instalments_of_konsumen = " where id_konsumen = ?";

}  // namespace selatan::controllers::listings
