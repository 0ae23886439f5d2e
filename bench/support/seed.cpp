// Benchmark databases and their rows.
#include "support/seed.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <date/date.h>

#include "konsumen/records.hpp"
#include "platform/orm/schema.hpp"
#include "support/measure.hpp"
#include "transaksi/records.hpp"
#include "transaksi_detail/records.hpp"

namespace selatan::bench {
namespace {

// The text ends without a database name, so fresh_database can append postgres to drop and create,
// then the new name to fill it.
std::string server() {
  return "host=" + env_or("DB_HOST", "127.0.0.1") + " port=" + env_or("DB_PORT", "55432") + " user=" +
         env_or("DB_USER", "postgres") + " password=" + env_or("DB_PASSWORD", "");
}

}  // namespace

// One connection and one PQexec per call, so each statement commits on its own. DROP DATABASE and
// CREATE DATABASE need that, since neither may run inside a transaction block.
void sql(const std::string& conninfo, const std::string& statement) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  PGresult* r = PQexec(c, statement.c_str());
  auto st = PQresultStatus(r);
  // Copied here because the text belongs to the result, which the next line frees.
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  // Checked only after the result and connection are released, so this throw leaks neither.
  // Statements with rows and without both pass.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(error);
}

std::unique_ptr<orm::Database> open_database(const std::string& conninfo) {
  auto opened = orm::Database::open("default", conninfo);
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

// The name goes into the SQL unquoted, where the server folds it to lower case, but into the
// connection text as it is, so it must be a plain lower-case identifier.
std::string fresh_database(const std::string& name) {
  // Sent through the postgres database, because a session cannot drop the one it is connected to.
  // FORCE ends other sessions that would block the drop.
  sql(server() + " dbname=postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  sql(server() + " dbname=postgres", "CREATE DATABASE " + name);
  std::string conninfo = server() + " dbname=" + name;
  sql(conninfo, orm::create_table_statement(orm::model_info<konsumen::Konsumens>()));
  sql(conninfo, orm::create_table_statement(orm::model_info<transaksi::Transaksis>()));
  sql(conninfo, orm::create_table_statement(orm::model_info<transaksi_detail::Transaksi_details>()));
  return conninfo;
}

namespace {

// Rows written by COPY in text form, a large buffer at a time; the ids come from the tables' sequences.
class Copy {
 public:
  Copy(const std::string& conninfo, const std::string& statement) : owned_(PQconnectdb(conninfo.c_str()), &PQfinish) {
    if (PQstatus(c_) != CONNECTION_OK) fail(PQerrorMessage(c_));
    PGresult* r = PQexec(c_, statement.c_str());
    const bool copying = PQresultStatus(r) == PGRES_COPY_IN;
    const std::string error = PQresultErrorMessage(r);
    PQclear(r);
    if (!copying) fail(error);
    // A buffer below chunk may take one more row before it is sent, so the extra 4096 bytes spare
    // a reallocation for rows up to that size.
    buffer_.reserve(chunk + 4096);
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  std::string& row() { return buffer_; }  // append one line, tab-separated, ending in a line feed
  void row_done() {
    if (buffer_.size() >= chunk) send();
  }
  // Must be called after the last row: it sends what is left below chunk and ends the COPY. If the
  // object is destroyed without it, the server discards the rows.
  void finish() {
    send();
    if (PQputCopyEnd(c_, nullptr) != 1) fail(PQerrorMessage(c_));
    PGresult* r = PQgetResult(c_);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string error = PQresultErrorMessage(r);
    PQclear(r);
    while ((r = PQgetResult(c_))) PQclear(r);
    if (!ok) fail(error);
  }

 private:
  static constexpr std::size_t chunk = std::size_t{1} << 20;
  void send() {
    if (!buffer_.empty() && PQputCopyData(c_, buffer_.data(), static_cast<int>(buffer_.size())) != 1)
      fail(PQerrorMessage(c_));
    buffer_.clear();
  }
  [[noreturn]] static void fail(const std::string& text) { throw std::runtime_error(text); }

  // Declared before c_, which is initialised from it. It is complete before the constructor's body
  // runs, so a throw there still closes the connection.
  std::unique_ptr<PGconn, void (*)(PGconn*)> owned_;
  PGconn* c_ = owned_.get();
  std::string buffer_;
};

constexpr std::string_view stamp = "2026-01-15 09:30:00+07";

// The row's creation and update times, ending the row.
void append_stamps(std::string& out) {
  out += stamp;
  out += '\t';
  out += stamp;
  out += '\n';
}

// 32 hexadecimal digits that differ from row to row, like the hash in a photo's address.
void append_hash(std::string& out, std::uint64_t g) {
  // Each half gives 16 digits. The xor-shifts and odd multipliers are reversible modulo 2^64, so
  // two different g never share the same half.
  for (int half = 0; half < 2; ++half) {
    std::uint64_t z = (g + 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(half + 1));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int i = 60; i >= 0; i -= 4) out += "0123456789abcdef"[(z >> i) & 15];
  }
}

void append_number(std::string& out, long long v) { out += std::to_string(v); }

// The number padded to 16 digits on the left with 3174 repeated, like a Jakarta NIK.
void append_nik(std::string& out, const std::string& number) {
  // For "42" this writes 14 digits, 31743174317431, giving 3174317431743142. A number of 16 digits
  // or more gets no padding.
  for (std::size_t i = number.size(); i < 16; ++i) out += "3174"[(i - number.size()) % 4];
  out += number;
}

}  // namespace

void seed_konsumens(const std::string& conninfo, int count) {
  Copy copy(conninfo,
            "COPY konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
            "date_birth, created_date, updated_date) FROM STDIN");
  const date::sys_days first_birth = date::year{1980} / 1 / 1;
  // The ids are not in the column list: on a fresh table the sequence gives row g the id g, which
  // the contracts' id_konsumen relies on.
  for (long long g = 1; g <= count; ++g) {
    std::string& out = copy.row();
    const std::string n = std::to_string(g);
    out += "konsumen" + n + "@example.co.id\t";
    append_nik(out, n);
    out += '\t';
    out += "Budi Santoso " + n + "\tBudi Santoso bin Ahmad " + n + "\tJakarta Selatan\t";
    append_number(out, 3000000 + g);
    out += "\thttps://cdn.example.co.id/ktp/";
    append_hash(out, static_cast<std::uint64_t>(g));
    out += ".jpg\thttps://cdn.example.co.id/selfie/";
    append_hash(out, static_cast<std::uint64_t>(g));
    // Birth dates repeat every 9000 rows, from 1980-01-01 (g = 9000) to 2004-08-21 (g = 8999).
    out += ".jpg\t" + date::format("%F", first_birth + date::days{g % 9000}) + "\t";
    append_stamps(out);
    copy.row_done();
  }
  copy.finish();
  // The COPY has committed by now, so this second connection sees the rows and the planner has
  // statistics before the first measured query.
  sql(conninfo, "ANALYZE konsumens");
}

void seed_transaksis(const std::string& conninfo, int count, int konsumens) {
  Copy copy(conninfo,
            "COPY transaksis (id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
            "created_date, updated_date) FROM STDIN");
  for (long long g = 1; g <= count; ++g) {
    std::string& out = copy.row();
    // Round robin, so konsumens must be at least 1: with 3 consumers, rows 1 to 4 get ids 1, 2, 3,
    // 1.
    append_number(out, 1 + (g - 1) % konsumens);
    std::string number = std::to_string(g);
    // Padded to 8 digits, so 42 becomes KTR/2024/00000042. The size test keeps the unsigned
    // subtraction from wrapping on longer numbers.
    out += "\tKTR/2024/" + std::string(number.size() < 8 ? 8 - number.size() : 0, '0') + number + "\t";
    append_number(out, 15000000 + g * 7 % 90000000);
    out += '\t';
    append_number(out, 250000 + g % 500000);
    out += '\t';
    // Gives 12, 24, 36 or 48: g = 3 gives 48 and g = 4 gives 12.
    append_number(out, 12 + g % 4 * 12);
    out += '\t';
    append_number(out, 2 + g % 3);
    out += "\tHonda Vario 125 CBS ";
    append_number(out, 2015 + g % 10);
    out += '\t';
    append_stamps(out);
    copy.row_done();
  }
  copy.finish();
  sql(conninfo, "ANALYZE transaksis");
}

void seed_transaksi_details(const std::string& conninfo, int count, int transaksis) {
  Copy copy(conninfo, "COPY transaksi_details (id__transaksi, bulan, cicilan, created_date, updated_date) FROM STDIN");
  for (long long g = 1; g <= count; ++g) {
    std::string& out = copy.row();
    append_number(out, 1 + (g - 1) % transaksis);
    out += '\t';
    // The month rises once each contract has had a row, so no contract gets a month twice: with 3
    // contracts, row 4 is contract 1, month 2, and row 7 is contract 1, month 3.
    append_number(out, 1 + (g - 1) / transaksis);
    out += '\t';
    append_number(out, 1250000 + g % 750000);
    out += '\t';
    append_stamps(out);
    copy.row_done();
  }
  copy.finish();
  sql(conninfo, "ANALYZE transaksi_details");
}

}  // namespace selatan::bench
