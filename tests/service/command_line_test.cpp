// The maintenance command line as a process: texts, flags and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include "service/schema_text.hpp"
#include "support/database.hpp"
#include "support/process.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

const std::string usage =
    "orm command usage:\n\n"
    "    syncdb     - auto create tables\n"
    "    sqlall     - print sql of create tables\n"
    "    help       - print this help\n\n";

const std::string syncdb_flags =
    "Usage of orm command: syncdb:\n"
    "  -db string\n    \tDataBase alias name (default \"default\")\n"
    "  -force\n    \tdrop tables before create\n"
    "  -v\tverbose info\n";

const std::string sqlall_flags =
    "Usage of orm command: sqlall:\n"
    "  -db string\n    \tDataBase alias name (default \"default\")\n";

const std::string skip_report =
    "table `konsumens` already exists, skip\n"
    "table `transaksis` already exists, skip\n"
    "table `transaksi_details` already exists, skip\n";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { orm({"orm", "syncdb"}); }  // every table exists from here on
  Outcome orm(std::vector<std::string> args) {
    args.insert(args.begin(), service_binary());
    return run(args, db.service_env());
  }
  FreshDatabase db;
};

}  // namespace

TEST_F(CommandLine, AnswersEachCommandWithItsTextAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_tail, err;
  } cases[] = {
      {{"orm"}, 2, skip_report + usage, ""},
      {{"orm", "help"}, 2, skip_report + usage, ""},
      {{"orm", "foo"}, 2, skip_report + "unknown command foo\n" + usage, ""},
      {{"orm", "sqlall"}, 0,
       skip_report + konsumens_statement + "\n\n" + transaksis_statement + "\n\n" + transaksi_details_statement + "\n",
       ""},
      {{"orm", "syncdb"}, 0, skip_report + skip_report, ""},
      {{"orm", "syncdb", "-x"}, 2, skip_report, "flag provided but not defined: -x\n" + syncdb_flags},
      {{"orm", "syncdb", "-db"}, 2, skip_report, "flag needs an argument: -db\n" + syncdb_flags},
      {{"orm", "sqlall", "-h"}, 0, skip_report, sqlall_flags},
      {{"orm", "sqlall", "-db", "nope"}, 2, skip_report, "unknown DataBase alias name nope\n"},
      {{"orm", "syncdb", "-db=nope", "-v"}, 2, skip_report, "unknown DataBase alias name nope\n"},
  };
  for (const auto& c : cases) {
    auto result = orm(c.args);
    std::string what = c.args.size() > 1 ? c.args[1] : "orm";
    EXPECT_EQ(result.status, c.status) << what;
    EXPECT_TRUE(ends_with(result.out, c.out_tail)) << what << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << what;
  }
}

TEST_F(CommandLine, ForcedVerboseSyncdbDropsAndRecreatesEveryTable) {
  db.sql("INSERT INTO transaksis (no_kontrak, created_date, updated_date) VALUES ('K', now(), now())");
  auto result = orm({"orm", "syncdb", "-force", "-v"});
  EXPECT_EQ(result.status, 0);
  auto indented = [](std::string s) {
    std::string out = "    ";
    for (char c : s) {
      out += c;
      if (c == '\n') out += "    ";
    }
    return out;
  };
  EXPECT_TRUE(ends_with(result.out,
                        skip_report +
                            "drop table `konsumens`\n    DROP TABLE IF EXISTS \"konsumens\"\n\n"
                            "drop table `transaksis`\n    DROP TABLE IF EXISTS \"transaksis\"\n\n"
                            "drop table `transaksi_details`\n    DROP TABLE IF EXISTS \"transaksi_details\"\n\n"
                            "create table `konsumens` \n" + indented(konsumens_statement) + "\n\n" +
                            "create table `transaksis` \n" + indented(transaksis_statement) + "\n\n" +
                            "create table `transaksi_details` \n" + indented(transaksi_details_statement) + "\n\n"))
      << result.out;
  EXPECT_EQ(db.sql("SELECT count(*) FROM transaksis"), "0");
}

TEST_F(CommandLine, SyncdbPrintsAFailedStatementsErrorAndGoesOn) {
  // A date column cannot be added to a table with rows: the command reports it and carries on.
  db.sql("ALTER TABLE konsumens DROP COLUMN date_birth");
  db.sql("INSERT INTO konsumens (email, created_date, updated_date) VALUES ('a@b.co', now(), now())");
  db.sql("ALTER TABLE transaksis DROP COLUMN otr");
  // Start-up stops at the failing ALTER; the command form goes on to the later tables.
  auto result = orm({"orm", "syncdb"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(ends_with(result.out,
                        "table `konsumens` already exists, skip\n"
                        "add column `selatan/models.Konsumens.Date_birth` for table `konsumens`\n"
                        "    ERROR: column \"date_birth\" of relation \"konsumens\" contains null values "
                        "(SQLSTATE 23502)\n"
                        "table `transaksis` already exists, skip\n"
                        "add column `selatan/models.Transaksis.Transaksi.Otr` for table `transaksis`\n"
                        "table `transaksi_details` already exists, skip\n"))
      << result.out;
  EXPECT_EQ(db.sql("SELECT count(*) FROM information_schema.columns WHERE table_name = 'transaksis' AND "
                   "column_name = 'otr'"),
            "1");
}

TEST_F(CommandLine, IgnoresAnyOtherFirstArgument) {
  Child service({service_binary(), "-x"}, db.service_env());
  ASSERT_TRUE(service.wait_for_out("table `transaksi_details` already exists, skip\n", 15s));
  service.signal(SIGTERM);
  EXPECT_EQ(service.finish().status, 0);
}

TEST_F(CommandLine, IndexesPrintsTheLookupIndexesAndMakesThemOnlyWhenAsked) {
  const std::string konsumens_statements =
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"konsumens_email_idx\" ON \"konsumens\" (\"email\");\n"
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"konsumens_nik_idx\" ON \"konsumens\" (\"nik\");\n"
      "CREATE EXTENSION IF NOT EXISTS pg_trgm;\n"
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"konsumens_full_name_trgm_idx\" ON \"konsumens\" USING gin "
      "(\"full_name\" gin_trgm_ops);\n"
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"konsumens_legal_name_trgm_idx\" ON \"konsumens\" USING gin "
      "(\"legal_name\" gin_trgm_ops);\n";
  const std::string contracts_statements =
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"transaksis_id_konsumen_idx\" ON \"transaksis\" (\"id_konsumen\");\n"
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"transaksi_details_id__transaksi_idx\" ON \"transaksi_details\" "
      "(\"id__transaksi\");\n";
  const std::string statements = konsumens_statements + contracts_statements;
  const auto made = [&] {
    return db.sql("SELECT string_agg(indexname || ':' || indexdef, ' | ' ORDER BY indexname) FROM pg_indexes "
                  "WHERE indexname LIKE '%\\_idx'");
  };
  auto printed = orm({"orm", "indexes"});
  EXPECT_EQ(printed.status, 0);
  EXPECT_TRUE(ends_with(printed.out, skip_report + statements)) << printed.out;
  EXPECT_EQ(made(), "");  // printing makes nothing, nor does start-up

  // An index a crashed build left invalid is dropped and made again; a valid one is kept.
  db.sql("CREATE INDEX \"transaksis_id_konsumen_idx\" ON transaksis (id_konsumen)");
  db.sql("UPDATE pg_index SET indisvalid = false WHERE indexrelid = 'transaksis_id_konsumen_idx'::regclass");
  auto applied = orm({"orm", "indexes", "-apply"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_TRUE(ends_with(applied.out, skip_report + konsumens_statements +
                                         "DROP INDEX CONCURRENTLY IF EXISTS \"transaksis_id_konsumen_idx\";\n" +
                                         contracts_statements))
      << applied.out;
  const std::string both =
      "konsumens_email_idx:CREATE INDEX konsumens_email_idx ON public.konsumens USING btree (email) | "
      "konsumens_full_name_trgm_idx:CREATE INDEX konsumens_full_name_trgm_idx ON public.konsumens USING gin "
      "(full_name gin_trgm_ops) | "
      "konsumens_legal_name_trgm_idx:CREATE INDEX konsumens_legal_name_trgm_idx ON public.konsumens USING gin "
      "(legal_name gin_trgm_ops) | "
      "konsumens_nik_idx:CREATE INDEX konsumens_nik_idx ON public.konsumens USING btree (nik) | "
      "transaksi_details_id__transaksi_idx:CREATE INDEX transaksi_details_id__transaksi_idx ON "
      "public.transaksi_details USING btree (id__transaksi) | "
      "transaksis_id_konsumen_idx:CREATE INDEX transaksis_id_konsumen_idx ON public.transaksis USING btree "
      "(id_konsumen)";
  EXPECT_EQ(made(), both);
  EXPECT_EQ(db.sql("SELECT bool_and(indisvalid) FROM pg_index WHERE indexrelid::regclass::text LIKE '%\\_idx'"), "t");

  auto again = orm({"orm", "indexes", "-apply"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(ends_with(again.out, skip_report + statements)) << again.out;
  EXPECT_EQ(made(), both);
  // The schema statements hold no index.
  EXPECT_TRUE(ends_with(orm({"orm", "sqlall"}).out, std::string(transaksi_details_statement) + "\n"));
}

TEST_F(CommandLine, IndexesThatCannotBeMadeEndWithTheDatabasesTextAndStatusOne) {
  // A column of a type no ordinary index takes.
  db.sql("ALTER TABLE transaksi_details DROP COLUMN id__transaksi");
  db.sql("ALTER TABLE transaksi_details ADD COLUMN id__transaksi xml");
  auto applied = orm({"orm", "indexes", "-apply"});
  EXPECT_EQ(applied.status, 1);
  EXPECT_EQ(applied.err,
            "    ERROR: data type xml has no default operator class for access method \"btree\" (SQLSTATE 42704)\n");
  // The index before it was made, and stays.
  EXPECT_EQ(db.sql("SELECT count(*) FROM pg_indexes WHERE indexname = 'transaksis_id_konsumen_idx'"), "1");
}

namespace {

// A role that owns the tables but has no CREATE privilege on the database: it may index its tables, and may not
// make an extension, trusted or not. Dropped again at the end, with what it owns.
class TableOwner {
 public:
  explicit TableOwner(const FreshDatabase& db) : db_(db), role_(db.name() + "_owner") {
    db.sql("CREATE ROLE \"" + role_ + "\" LOGIN PASSWORD 'owner-secret'", true);
    db.sql("GRANT USAGE, CREATE ON SCHEMA public TO \"" + role_ + "\"");
    for (const char* table : {"konsumens", "transaksis", "transaksi_details"})
      db.sql(std::string("ALTER TABLE ") + table + " OWNER TO \"" + role_ + "\"");
  }
  ~TableOwner() {
    db_.sql("REASSIGN OWNED BY \"" + role_ + "\" TO CURRENT_USER");
    db_.sql("DROP OWNED BY \"" + role_ + "\"");
    db_.sql("DROP ROLE \"" + role_ + "\"", true);
  }
  TableOwner(const TableOwner&) = delete;
  TableOwner& operator=(const TableOwner&) = delete;
  const std::string& name() const { return role_; }
  // The service's settings with this role as its database user.
  std::map<std::string, std::string> env() const {
    auto env = db_.service_env();
    env["DB_USER"] = role_;
    env["DB_PASSWORD"] = "owner-secret";
    return env;
  }

 private:
  const FreshDatabase& db_;
  std::string role_;
};

const std::string no_trigram_extension =
    "    the extension pg_trgm could not be made (it needs the CREATE privilege on the database), so the indexes "
    "that need it were left out: ERROR: permission denied to create extension \"pg_trgm\" (SQLSTATE 42501)\n";

}  // namespace

TEST_F(CommandLine, IndexesWithoutTheTrigramExtensionAreMadeAndTheMissingOnesNamed) {
  TableOwner owner(db);
  const auto made = [&] {
    return db.sql("SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes WHERE indexname LIKE '%\\_idx'");
  };

  auto applied = run({service_binary(), "orm", "indexes", "-apply"}, owner.env());
  EXPECT_EQ(applied.status, 1);
  EXPECT_EQ(applied.err, no_trigram_extension);
  EXPECT_EQ(made(), "konsumens_email_idx konsumens_nik_idx transaksi_details_id__transaksi_idx transaksis_id_konsumen_idx");
  EXPECT_EQ(applied.out.find("konsumens_full_name_trgm_idx"), std::string::npos) << applied.out;

  // Given the database's CREATE privilege (its owner has it), the same role makes the extension and the rest.
  db.sql("GRANT CREATE ON DATABASE \"" + db.name() + "\" TO \"" + owner.name() + "\"");
  auto again = run({service_binary(), "orm", "indexes", "-apply"}, owner.env());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(db.sql("SELECT extowner::regrole::text FROM pg_extension WHERE extname = 'pg_trgm'"), owner.name());
  EXPECT_EQ(made(), "konsumens_email_idx konsumens_full_name_trgm_idx konsumens_legal_name_trgm_idx konsumens_nik_idx "
                    "transaksi_details_id__transaksi_idx transaksis_id_konsumen_idx");
}

TEST_F(CommandLine, AnIndexThatFailsAfterTheMissingExtensionEndsWithBothTexts) {
  TableOwner owner(db);
  db.sql("ALTER TABLE transaksi_details DROP COLUMN id__transaksi");
  db.sql("ALTER TABLE transaksi_details ADD COLUMN id__transaksi xml");
  auto applied = run({service_binary(), "orm", "indexes", "-apply"}, owner.env());
  EXPECT_EQ(applied.status, 1);
  EXPECT_EQ(applied.err, no_trigram_extension +
                             "    ERROR: data type xml has no default operator class for access method \"btree\" "
                             "(SQLSTATE 42704)\n");
}
