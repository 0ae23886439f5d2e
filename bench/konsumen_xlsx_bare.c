/* The bare baseline of the consumer export: every consumer fetched with libpq (text format, PQexec) and written
 * with libxlsxwriter into the same cells as the service's export (header row, then nine columns per consumer:
 * Email, Nik, Full_name, Legal_name, Place_birth, Date_birth as a date with number format 22, Salary as a number,
 * Foto_ktp, Foto_selfie), saved under the given path.
 *
 *   bench_konsumen_xlsx_bare DATABASE OUTPUT.xlsx [constant]
 *
 * With "constant", libxlsxwriter's constant-memory mode: rows are written to a temporary file as they are made,
 * texts inline (no shared string table).
 *
 * Prints one line of figures for the work after connecting: fetch_ms, cells_ms, save_ms, total_ms, rows,
 * peak_kib (this process's VmHWM) and file_bytes. The server comes from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD. */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <xlsxwriter.h>

static const char *const select_all =
    "SELECT T0.\"id\", T0.\"email\", T0.\"nik\", T0.\"full_name\", T0.\"legal_name\", T0.\"place_birth\", "
    "T0.\"salary\", T0.\"foto_ktp\", T0.\"foto_selfie\", T0.\"date_birth\", T0.\"created_date\", "
    "T0.\"updated_date\" FROM \"konsumens\" T0";

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static const char *env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}

static long peak_kib(void) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  if (!f) return 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
  fclose(f);
  return kib;
}

int main(int argc, char **argv) {
  if (argc != 3 && !(argc == 4 && strcmp(argv[3], "constant") == 0)) {
    fprintf(stderr, "usage: bench_konsumen_xlsx_bare DATABASE OUTPUT.xlsx [constant]\n");
    return 2;
  }
  const char *keys[] = {"host", "port", "user", "password", "dbname", NULL};
  const char *values[] = {env_or("DB_HOST", "127.0.0.1"), env_or("DB_PORT", "55432"), env_or("DB_USER", "postgres"),
                          env_or("DB_PASSWORD", ""), argv[1], NULL};
  PGconn *c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    fprintf(stderr, "bench_konsumen_xlsx_bare: %s", PQerrorMessage(c));
    return 1;
  }

  const double start = now_ms();
  PGresult *r = PQexec(c, select_all);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    fprintf(stderr, "bench_konsumen_xlsx_bare: %s", PQresultErrorMessage(r));
    return 1;
  }
  const double fetched = now_ms();

  lxw_workbook_options options = {.constant_memory = argc == 4 ? LXW_TRUE : LXW_FALSE, .tmpdir = NULL,
                                  .use_zip64 = LXW_FALSE};
  lxw_workbook *book = workbook_new_opt(argv[2], &options);
  lxw_worksheet *sheet = workbook_add_worksheet(book, NULL);
  lxw_format *date = workbook_add_format(book);
  format_set_num_format_index(date, 22);
  static const char *const headers[] = {"Email", "Nik", "Full_name", "Legal_name", "Place_birth",
                                        "Date_birth", "Salary", "Foto_ktp", "Foto_selfie"};
  for (lxw_col_t col = 0; col < 9; ++col) worksheet_write_string(sheet, 0, col, headers[col], NULL);

  /* Result columns: 1 email, 2 nik, 3 full_name, 4 legal_name, 5 place_birth, 6 salary, 7 foto_ktp,
   * 8 foto_selfie, 9 date_birth. */
  static const int text_columns[] = {1, 2, 3, 4, 5};
  const int rows = PQntuples(r);
  for (int i = 0; i < rows; ++i) {
    lxw_row_t row = (lxw_row_t)i + 1;
    for (int k = 0; k < 5; ++k)
      worksheet_write_string(sheet, row, (lxw_col_t)k, PQgetvalue(r, i, text_columns[k]), NULL);
    lxw_datetime when = {0, 0, 0, 0, 0, 0};
    sscanf(PQgetvalue(r, i, 9), "%d-%d-%d %d:%d:%lf", &when.year, &when.month, &when.day, &when.hour, &when.min,
           &when.sec);
    worksheet_write_datetime(sheet, row, 5, &when, date);
    worksheet_write_number(sheet, row, 6, (double)strtoll(PQgetvalue(r, i, 6), NULL, 10), NULL);
    worksheet_write_string(sheet, row, 7, PQgetvalue(r, i, 7), NULL);
    worksheet_write_string(sheet, row, 8, PQgetvalue(r, i, 8), NULL);
  }
  PQclear(r);
  const double written = now_ms();

  lxw_error error = workbook_close(book);
  const double saved = now_ms();
  if (error != LXW_NO_ERROR) {
    fprintf(stderr, "bench_konsumen_xlsx_bare: %s\n", lxw_strerror(error));
    return 1;
  }
  PQfinish(c);
  struct stat st;
  long long file_bytes = stat(argv[2], &st) == 0 ? (long long)st.st_size : -1;
  printf("fetch_ms=%.2f cells_ms=%.2f save_ms=%.2f total_ms=%.2f rows=%d peak_kib=%ld file_bytes=%lld\n",
         fetched - start, written - fetched, saved - written, saved - start, rows, peak_kib(), file_bytes);
  return 0;
}
