// The schema statements of the three tables, as the service must write them.
#pragma once

namespace selatan::tests {

// Three constants hold the exact CREATE TABLE text for comparison with what the service writes, so
// spacing counts as much as the SQL. Adjacent literals join into one string that opens with a
// comment header and ends at ");" without a newline. A column with a default keeps a space before
// its comma, one without has none. The date columns have no default, so an insert must supply
// them.
inline constexpr const char* konsumens_statement =
    "-- --------------------------------------------------\n"
    "--  Table Structure for `selatan/models.Konsumens`\n"
    "-- --------------------------------------------------\n"
    "CREATE TABLE IF NOT EXISTS \"konsumens\" (\n"
    "    \"id\" serial NOT NULL PRIMARY KEY,\n"
    "    \"email\" text NOT NULL DEFAULT '' ,\n"
    "    \"nik\" text NOT NULL DEFAULT '' ,\n"
    "    \"full_name\" text NOT NULL DEFAULT '' ,\n"
    "    \"legal_name\" text NOT NULL DEFAULT '' ,\n"
    "    \"place_birth\" text NOT NULL DEFAULT '' ,\n"
    "    \"salary\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"foto_ktp\" text NOT NULL DEFAULT '' ,\n"
    "    \"foto_selfie\" text NOT NULL DEFAULT '' ,\n"
    "    \"date_birth\" date NOT NULL,\n"
    "    \"created_date\" timestamp with time zone NOT NULL,\n"
    "    \"updated_date\" timestamp with time zone NOT NULL\n"
    ");";

// id_konsumen is a plain integer without a foreign key, so the database accepts a contract whose
// consumer does not exist. The amounts are PostgreSQL integers too, which end at 2147483647.
inline constexpr const char* transaksis_statement =
    "-- --------------------------------------------------\n"
    "--  Table Structure for `selatan/models.Transaksis`\n"
    "-- --------------------------------------------------\n"
    "CREATE TABLE IF NOT EXISTS \"transaksis\" (\n"
    "    \"id\" serial NOT NULL PRIMARY KEY,\n"
    "    \"id_konsumen\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"no_kontrak\" text NOT NULL DEFAULT '' ,\n"
    "    \"otr\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"admin_fee\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"jml_cicilan\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"jml_bunga\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"nama_aset\" text NOT NULL DEFAULT '' ,\n"
    "    \"created_date\" timestamp with time zone NOT NULL,\n"
    "    \"updated_date\" timestamp with time zone NOT NULL\n"
    ");";

// The column id__transaksi has two underscores, and SQL that names it must match. Like id_konsumen
// above it carries no foreign key, and its default of 0 lets an insert leave it out.
inline constexpr const char* transaksi_details_statement =
    "-- --------------------------------------------------\n"
    "--  Table Structure for `selatan/models.Transaksi_details`\n"
    "-- --------------------------------------------------\n"
    "CREATE TABLE IF NOT EXISTS \"transaksi_details\" (\n"
    "    \"id\" serial NOT NULL PRIMARY KEY,\n"
    "    \"id__transaksi\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"bulan\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"cicilan\" integer NOT NULL DEFAULT 0 ,\n"
    "    \"created_date\" timestamp with time zone NOT NULL,\n"
    "    \"updated_date\" timestamp with time zone NOT NULL\n"
    ");";

}  // namespace selatan::tests
