// Benchmark databases and their rows.
#include "support/seed.hpp"

#include <libpq-fe.h>

#include <stdexcept>

#include "konsumen/records.hpp"
#include "platform/orm/schema.hpp"
#include "support/measure.hpp"
#include "transaksi/records.hpp"
#include "transaksi_detail/records.hpp"

namespace selatan::bench {
namespace {

std::string server() {
  return "host=" + env_or("DB_HOST", "127.0.0.1") + " port=" + env_or("DB_PORT", "55432") + " user=" +
         env_or("DB_USER", "postgres") + " password=" + env_or("DB_PASSWORD", "");
}

}  // namespace

void sql(const std::string& conninfo, const std::string& statement) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  PGresult* r = PQexec(c, statement.c_str());
  auto st = PQresultStatus(r);
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(error);
}

std::unique_ptr<orm::Database> open_database(const std::string& conninfo) {
  auto opened = orm::Database::open("default", conninfo);
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

std::string fresh_database(const std::string& name) {
  sql(server() + " dbname=postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  sql(server() + " dbname=postgres", "CREATE DATABASE " + name);
  std::string conninfo = server() + " dbname=" + name;
  sql(conninfo, orm::create_table_statement(orm::model_info<konsumen::Konsumens>()));
  sql(conninfo, orm::create_table_statement(orm::model_info<transaksi::Transaksis>()));
  sql(conninfo, orm::create_table_statement(orm::model_info<transaksi_detail::Transaksi_details>()));
  return conninfo;
}

void seed_konsumens(const std::string& conninfo, int count) {
  sql(conninfo,
      "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
      "date_birth, created_date, updated_date) SELECT 'konsumen' || g || '@example.co.id', "
      "lpad(g::text, 16, '3174'), 'Budi Santoso ' || g, 'Budi Santoso bin Ahmad ' || g, 'Jakarta Selatan', "
      "3000000 + g, 'https://cdn.example.co.id/ktp/' || md5(g::text) || '.jpg', "
      "'https://cdn.example.co.id/selfie/' || md5(g::text) || '.jpg', date '1980-01-01' + (g % 9000), "
      "now(), now() FROM generate_series(1, " +
          std::to_string(count) + ") g");
}

void seed_transaksis(const std::string& conninfo, int count, int konsumens) {
  sql(conninfo,
      "INSERT INTO transaksis (id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
      "created_date, updated_date) SELECT 1 + (g - 1) % " +
          std::to_string(konsumens) +
          ", 'KTR/2024/' || lpad(g::text, 8, '0'), 15000000 + g * 7 % 90000000, 250000 + g % 500000, "
          "12 + g % 4 * 12, 2 + g % 3, 'Honda Vario 125 CBS ' || (2015 + g % 10), now(), now() "
          "FROM generate_series(1, " +
          std::to_string(count) + ") g");
}

void seed_transaksi_details(const std::string& conninfo, int count, int transaksis) {
  sql(conninfo,
      "INSERT INTO transaksi_details (id__transaksi, bulan, cicilan, created_date, updated_date) "
      "SELECT 1 + (g - 1) % " +
          std::to_string(transaksis) + ", 1 + (g - 1) / " + std::to_string(transaksis) +
          ", 1250000 + g % 750000, now(), now() FROM generate_series(1, " + std::to_string(count) + ") g");
}

}  // namespace selatan::bench
