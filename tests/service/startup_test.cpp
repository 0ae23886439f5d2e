// Start-up of the service against a real PostgreSQL: the settings, the schema report, a database that is down.
#include <gtest/gtest.h>
#include <signal.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "service/schema_text.hpp"
#include "support/database.hpp"
#include "support/process.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

const std::regex debug_line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[D\]  Filters init\.\.\. \n)");

std::string indented(const std::string& statement) {
  std::string out = "    ";
  for (char c : statement) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Starts the service, waits until its report ends with `last`, stops it with SIGTERM and returns the outcome.
Outcome start_and_stop(const FreshDatabase& db, const std::string& last, int sig = SIGTERM,
                       const std::map<std::string, std::string>& settings = {}) {
  auto env = db.service_env();
  for (const auto& [key, value] : settings) env[key] = value;
  Child service({service_binary()}, env);
  EXPECT_TRUE(service.wait_for_out(last, 15s)) << service.out();
  service.signal(sig);
  return service.finish();
}

// A folder of its own for secret files, removed with it.
class SecretFolder {
 public:
  SecretFolder() {
    char name[] = "/tmp/selatan-secrets-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~SecretFolder() { std::filesystem::remove_all(path_); }
  // A file named `name` in the folder holding `content`; its path.
  std::string file(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return (path_ / name).string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string after_debug_line(const std::string& out) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, debug_line)) << out;
  return m.suffix();
}

}  // namespace

TEST(Startup, CreatesEveryTableOfAnEmptyDatabaseAndReportsEachStatement) {
  FreshDatabase db;
  auto report = "create table `konsumens` \n" + indented(konsumens_statement) + "\n\n" +
                "create table `transaksis` \n" + indented(transaksis_statement) + "\n\n" +
                "create table `transaksi_details` \n" + indented(transaksi_details_statement) + "\n\n";
  auto result = start_and_stop(db, indented(transaksi_details_statement) + "\n\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(after_debug_line(result.out), report);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(db.sql("SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname NOT LIKE '%_pkey'"),
            "0");
  EXPECT_EQ(db.sql("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                   "WHERE table_name = 'konsumens'"),
            "id,email,nik,full_name,legal_name,place_birth,salary,foto_ktp,foto_selfie,date_birth,created_date,"
            "updated_date");
}

TEST(Startup, SkipsCompleteTablesAndStopsOnInterruptToo) {
  FreshDatabase db;
  start_and_stop(db, indented(transaksi_details_statement));
  const std::string report =
      "table `konsumens` already exists, skip\n"
      "table `transaksis` already exists, skip\n"
      "table `transaksi_details` already exists, skip\n";
  auto result = start_and_stop(db, "table `transaksi_details` already exists, skip\n", SIGINT);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(after_debug_line(result.out), report);
}

TEST(Startup, AddsAMissingColumnWithItsDefaultToATableWithRows) {
  FreshDatabase db;
  start_and_stop(db, indented(transaksi_details_statement));
  db.sql("ALTER TABLE konsumens DROP COLUMN salary");
  db.sql("INSERT INTO konsumens (email, date_birth, created_date, updated_date) VALUES ('a@b.co', '1990-05-17', "
         "now(), now())");
  auto result = start_and_stop(db, "table `transaksi_details` already exists, skip\n");
  EXPECT_EQ(after_debug_line(result.out),
            "table `konsumens` already exists, skip\n"
            "add column `selatan/models.Konsumens.Konsumen.Salary` for table `konsumens`\n"
            "    ALTER TABLE \"konsumens\" ADD COLUMN \"salary\" integer NOT NULL  DEFAULT 0 \n"
            "table `transaksis` already exists, skip\n"
            "table `transaksi_details` already exists, skip\n");
  EXPECT_EQ(db.sql("SELECT salary FROM konsumens"), "0");
}

TEST(Startup, CountsATableInAnotherSchemaAsExistingAndStopsAtTheFailingAlter) {
  FreshDatabase db;
  db.sql("CREATE SCHEMA other");
  db.sql("CREATE TABLE other.konsumens (id integer)");
  Child service({service_binary()}, db.service_env());
  ASSERT_TRUE(service.wait_for_out("ADD COLUMN \"email\" text NOT NULL  DEFAULT '' \n", 15s)) << service.out();
  // The synchronisation ends at the refused statement; the service goes on running.
  std::this_thread::sleep_for(300ms);
  service.signal(SIGTERM);
  auto result = service.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(after_debug_line(result.out),
            "table `konsumens` already exists, skip\n"
            "add column `selatan/models.Konsumens.Konsumen.Email` for table `konsumens`\n"
            "    ALTER TABLE \"konsumens\" ADD COLUMN \"email\" text NOT NULL  DEFAULT '' \n");
  EXPECT_EQ(db.sql("SELECT count(*) FROM information_schema.tables WHERE table_name = 'transaksis'"), "0");
}

TEST(Startup, EndsWithStatus2WhenTheDatabaseCannotBeReached) {
  struct Case {
    std::string what, key, value, client_text;
  } cases[] = {
      {"server down", "DB_PORT", "1", "Connection refused"},
      {"wrong password", "DB_PASSWORD", "not-the-password", "password authentication failed"},
      {"missing database", "DB_NAME", "selatan_no_such_db", "does not exist"},
  };
  FreshDatabase db;
  for (const auto& c : cases) {
    auto env = db.service_env();
    env[c.key] = c.value;
    auto result = run({service_binary()}, env);
    EXPECT_EQ(result.status, 2) << c.what;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        result.out, m,
        std::regex(R"(\n\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} register db Ping `default`, ([^\n]*)\n)")))
        << c.what << ": " << result.out;
    EXPECT_NE(m[1].str().find(c.client_text), std::string::npos) << m[1];
    EXPECT_EQ(m.suffix(), "must have one register DataBase alias named `default`\n") << c.what;
    EXPECT_NE(result.err, "") << "a stack trace";
    EXPECT_EQ(result.out.find(test_setting("DB_PASSWORD")), std::string::npos);
    EXPECT_EQ(result.err.find(test_setting("DB_PASSWORD")), std::string::npos);
  }
}

TEST(Startup, NamesAMissingPasswordBeforeAnyDatabaseWork) {
  FreshDatabase db;
  auto env = db.service_env();
  env["DB_PASSWORD"] = "<unset>";
  auto result = run({service_binary()}, env);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "selatan: the setting DB_PASSWORD is required but not set\n");
}

// A first start with several settings missing or unusable names each of them, a line each in the order they are
// read, so that one attempt is enough to fix them all.
TEST(Startup, NamesEverySettingThatCannotBeUsedAtOnce) {
  FreshDatabase db;
  auto env = db.service_env();
  for (const char* name : {"DB_PASSWORD", "AMQP_URL", "SMTP_HOST", "SMTP_USER", "SMTP_PASSWORD", "MAIL_FROM"})
    env[name] = "<unset>";
  env["NOTIFY_ZONE"] = "Asia/Nowhere";
  env["LOG_FORMAT"] = "yaml";
  auto result = run({service_binary()}, env);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "selatan: the setting DB_PASSWORD is required but not set\n"
            "selatan: the setting AMQP_URL is required but not set\n"
            "selatan: the setting SMTP_HOST is required but not set\n"
            "selatan: the setting SMTP_USER is required but not set\n"
            "selatan: the setting SMTP_PASSWORD is required but not set\n"
            "selatan: the setting MAIL_FROM is required but not set\n"
            "selatan: the setting NOTIFY_ZONE cannot be used: unknown time zone Asia/Nowhere\n"
            "selatan: the setting LOG_FORMAT must be text or json\n");
}

TEST(Startup, ReadsThePasswordsFromTheFilesTheirFileSettingsName) {
  // As a container platform mounts a secret: the value with a final line feed, which is not part of it.
  FreshDatabase db;
  SecretFolder secrets;
  auto result = start_and_stop(db, indented(transaksi_details_statement) + "\n\n", SIGTERM,
                               {{"DB_PASSWORD", "<unset>"},
                                {"DB_PASSWORD_FILE", secrets.file("db", test_setting("DB_PASSWORD") + "\n")},
                                {"SMTP_PASSWORD", "<unset>"},
                                {"SMTP_PASSWORD_FILE", secrets.file("smtp", "fedcba98765432\n")}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(db.sql("SELECT count(*) FROM information_schema.tables WHERE table_name = 'transaksi_details'"), "1");

  // The file's content is what reaches the database: another password there is refused by the server.
  auto env = db.service_env();
  env["DB_PASSWORD"] = "<unset>";
  env["DB_PASSWORD_FILE"] = secrets.file("wrong", "not-the-password\n");
  auto refused = run({service_binary()}, env);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.out.find("password authentication failed"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("not-the-password"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.err.find("not-the-password"), std::string::npos) << refused.err;
}

TEST(Startup, QuotesConnectionValuesSoNoValueCanAddAKey) {
  // A database name with a blank and a quote reaches PostgreSQL as one value, not as extra keys.
  FreshDatabase db;
  auto env = db.service_env();
  env["DB_NAME"] = "x' host=elsewhere";
  auto result = run({service_binary()}, env);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.out.find("database \"x' host=elsewhere\" does not exist"), std::string::npos) << result.out;
}

TEST(Startup, KeepsTheLocalZoneWhenTheDatabaseZoneIsUnknownHere) {
  FreshDatabase db;
  db.sql("ALTER DATABASE " + db.name() + " SET timezone = 'XYZ-3'", true);
  auto result = start_and_stop(db, indented(transaksi_details_statement));
  EXPECT_TRUE(std::regex_search(result.out,
                                std::regex(R"(\n\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Detect DB timezone: XYZ-3 )"
                                           R"(unknown time zone XYZ-3\n)")))
      << result.out;
  EXPECT_EQ(result.status, 0);
}

TEST(Startup, RefusesUnusableSettingsBeforeAnyDatabaseWorkWithoutShowingSecrets) {
  SecretFolder secrets;
  const std::string secret_file = secrets.file("secret", "s3cr3t-in-file\n");
  const std::string absent = secrets.path("absent");
  struct Case {
    std::string key, value, message;
    std::map<std::string, std::string> also = {};  // the case's other settings ("<unset>": left out)
  } cases[] = {
      {"NOTIFY_ZONE", "Asia/Nowhere",
       "selatan: the setting NOTIFY_ZONE cannot be used: unknown time zone Asia/Nowhere\n"},
      {"NOTIFY_SCHEDULE", "0 25 * * *",
       "selatan: the setting NOTIFY_SCHEDULE cannot be used: bad schedule \"0 25 * * *\": hour 25 is out of range "
       "0-23\n"},
      {"SMTP_TIMEOUT", "soon", "selatan: the setting SMTP_TIMEOUT must be a whole number of seconds between 1 and 86400\n"},
      {"CORS_ORIGINS", " , ", "selatan: the setting CORS_ORIGINS cannot be used: it names no origin\n"},
      {"HTTP_MAX_CONNECTIONS", "0", "selatan: the setting HTTP_MAX_CONNECTIONS must be a whole number between 1 and 1000000\n"},
      {"HTTP_HEADER_TIMEOUT", "10s", "selatan: the setting HTTP_HEADER_TIMEOUT must be a whole number of seconds between 1 and 86400\n"},
      {"DB_CONNECTIONS_PER_THREAD", "two", "selatan: the setting DB_CONNECTIONS_PER_THREAD must be a whole number between 1 and 1000000\n"},
      {"DB_STATEMENT_TIMEOUT", "0", "selatan: the setting DB_STATEMENT_TIMEOUT must be a whole number of seconds between 1 and 86400\n"},
      {"REPLY_MEMORY_LIMIT", "-1", "selatan: the setting REPLY_MEMORY_LIMIT must be a whole number between 1 and 1000000\n"},
      {"EXPORT_DISK_LIMIT", "1G", "selatan: the setting EXPORT_DISK_LIMIT must be a whole number of MiB from 0 to 1000000\n"},
      {"HTTP_SEND_BUFFER", "0", "selatan: the setting HTTP_SEND_BUFFER must be a whole number of KiB between 1 and 65536, or off\n"},
      {"NOTIFY_CONCURRENCY", "257", "selatan: the setting NOTIFY_CONCURRENCY must be a whole number between 1 and 256\n"},
      {"NOTIFY_LEASE", "1m", "selatan: the setting NOTIFY_LEASE must be a whole number of seconds between 1 and 86400\n"},
      {"NOTIFY_MAILS_PER_CONNECTION", "0", "selatan: the setting NOTIFY_MAILS_PER_CONNECTION must be a whole number between 1 and 10000\n"},
      {"NOTIFY_RETRIES", "-1", "selatan: the setting NOTIFY_RETRIES must be a whole number between 0 and 100\n"},
      {"NOTIFY_RETRY_DELAY", "0", "selatan: the setting NOTIFY_RETRY_DELAY must be a whole number of seconds between 1 and 86400\n"},
      {"NOTIFY_RATE", "fast", "selatan: the setting NOTIFY_RATE must be a whole number between 0 and 1000000\n"},
      {"ACCESS_LOG", "yes", "selatan: the setting ACCESS_LOG must be on or off\n"},
      {"DB_HOST", "db-a,,db-b", "selatan: the setting DB_HOST cannot be used: it lists an empty host in \"db-a,,db-b\"\n"},
      {"DB_PORT", "5432,x", "selatan: the setting DB_PORT cannot be used: \"x\" is not a port (a whole number between 1 and 65535)\n",
       {{"DB_HOST", "db-a,db-b"}}},
      {"DB_PORT", "5432,5433", "selatan: the setting DB_PORT cannot be used: it lists 2 ports for the 3 hosts of DB_HOST (give "
       "one port for all of them, or one for each)\n", {{"DB_HOST", "db-a,db-b,db-c"}}},
      {"DB_PORT", "65536", "selatan: the setting DB_PORT cannot be used: \"65536\" is not a port (a whole number between 1 and 65535)\n"},
      {"DB_READ_HOSTS", "replica-1", "selatan: the setting DB_READ_HOSTS cannot be used: \"replica-1\" is not host:port\n"},
      {"DB_READ_HOSTS", "replica-1:5432,:5432", "selatan: the setting DB_READ_HOSTS cannot be used: \":5432\" names no host\n"},
      {"DB_READ_HOSTS", "[::1]:", "selatan: the setting DB_READ_HOSTS cannot be used: \"[::1]:\" has no port (a whole number "
       "between 1 and 65535)\n"},
      {"LOG_FORMAT", "JSON", "selatan: the setting LOG_FORMAT must be text or json\n"},
      {"AMQP_URL", "<unset>", "selatan: the setting AMQP_URL is required but not set\n"},
      {"SMTP_HOST", "<unset>", "selatan: the setting SMTP_HOST is required but not set\n"},
      {"DB_PASSWORD_FILE", secret_file,
       "selatan: the settings DB_PASSWORD and DB_PASSWORD_FILE are both set: give one of them\n"},
      {"SMTP_PASSWORD_FILE", secret_file,
       "selatan: the settings SMTP_PASSWORD and SMTP_PASSWORD_FILE are both set: give one of them\n"},
      {"AMQP_URL_FILE", secret_file, "selatan: the settings AMQP_URL and AMQP_URL_FILE are both set: give one of them\n"},
      {"API_TOKEN_FILE", secret_file,
       "selatan: the settings API_TOKEN and API_TOKEN_FILE are both set: give one of them\n",
       {{"API_TOKEN", "s3cr3t-in-env"}}},
      {"DB_PASSWORD_FILE", absent,
       "selatan: the setting DB_PASSWORD_FILE names the file " + absent +
           ", which cannot be read: No such file or directory\n",
       {{"DB_PASSWORD", "<unset>"}}},
      {"AMQP_URL_FILE", secrets.path(""),
       "selatan: the setting AMQP_URL_FILE names the file " + secrets.path("") + ", which cannot be read: Is a directory\n",
       {{"AMQP_URL", "<unset>"}}},
      {"SMTP_PASSWORD_FILE", absent,
       "selatan: the setting SMTP_PASSWORD_FILE names the file " + absent +
           ", which cannot be read: No such file or directory\n",
       {{"SMTP_PASSWORD", "<unset>"}}},
      {"API_TOKEN_FILE", secrets.file("empty", "\n"),
       "selatan: the setting API_TOKEN_FILE names the file " + secrets.path("empty") + ", which is empty\n"},
      {"AMQP_URL_FILE", secrets.file("amqp", "amqp://guest:s3cr3t-in-file@127.0.0.1:notaport/\n"),
       "selatan: the setting AMQP_URL cannot be used: ", {{"AMQP_URL", "<unset>"}}},
  };
  FreshDatabase db;
  for (const auto& c : cases) {
    auto env = db.service_env();
    env[c.key] = c.value;
    for (const auto& [key, value] : c.also) env[key] = value;
    auto result = run({service_binary()}, env);
    EXPECT_EQ(result.status, 2) << c.key;
    EXPECT_EQ(result.out, "") << c.key;
    if (c.message.back() == '\n') EXPECT_EQ(result.err, c.message);
    else EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("s3cr3t"), std::string::npos) << result.err;
  }
  auto env = db.service_env();
  env["AMQP_URL"] = "amqp://guest:s3cr3t-pass@127.0.0.1:notaport/";
  auto result = run({service_binary()}, env);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err.rfind("selatan: the setting AMQP_URL cannot be used: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find("s3cr3t-pass"), std::string::npos) << result.err;
}
