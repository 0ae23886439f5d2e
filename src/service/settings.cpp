// Reading the settings and building the connection text.
#include "service/settings.hpp"

#include <charconv>
#include <optional>

#include "platform/cron/schedule.hpp"
#include "platform/orm/database.hpp"
#include "platform/settings/environment.hpp"
#include "platform/settings/secret.hpp"
#include "platform/time/time.hpp"

namespace selatan::service {
namespace {

// Reads the settings in order and keeps the text of each one that cannot be used, so that one start names them
// all; the values read then do not matter, since the start-up ends on them.
class Reader {
 public:
  std::string value_or(const char* name, std::string_view fallback) const {
    return settings::value_or(name, fallback);
  }

  std::string required(const char* name) {
    Result<std::string> value = settings::required(name);
    if (!value) return refuse("selatan: " + value.error());
    return std::move(value).value();
  }

  // A secret: its value or the content of the file its _FILE setting names; empty when neither is given.
  std::string secret_or_empty(const char* name) {
    Result<std::optional<std::string>> value = settings::secret(name);
    if (!value) return refuse("selatan: " + value.error());
    return value->value_or("");
  }

  // A secret that must be supplied, as its value or as its file.
  std::string required_secret(const char* name) {
    Result<std::optional<std::string>> value = settings::secret(name);
    if (!value) return refuse("selatan: " + value.error());
    if (!*value) return required(name);
    return std::move(**value);
  }

  // A whole number of seconds between 1 and 86400.
  std::chrono::seconds whole_seconds(const char* name, std::string_view fallback) {
    const long long v = number(settings::value_or(name, fallback), 86400);
    if (v == 0) refuse(std::string("selatan: the setting ") + name + " must be a whole number of seconds between 1 and 86400");
    return std::chrono::seconds(v);
  }

  // A whole number of seconds from 0 (also when unset) to 3600.
  std::chrono::seconds seconds_from_zero(const char* name) {
    const std::string text = settings::value_or(name, "0");
    if (text == "0") return std::chrono::seconds(0);
    const long long v = number(text, 3600);
    if (v == 0) refuse(std::string("selatan: the setting ") + name + " must be a whole number of seconds from 0 to 3600");
    return std::chrono::seconds(v);
  }

  // A count between 1 and 1,000,000; unset gives 0, the caller's default.
  std::size_t whole_count(const char* name) {
    auto text = settings::lookup(name);
    if (!text) return 0;
    const long long v = number(*text, 1000000);
    if (v == 0) refuse(std::string("selatan: the setting ") + name + " must be a whole number between 1 and 1000000");
    return static_cast<std::size_t>(v);
  }

  // A whole number of MiB from 0 (also when unset: none) to 1,000,000.
  std::size_t mib_or_none(const char* name) {
    const std::string text = settings::value_or(name, "0");
    if (text == "0") return 0;
    const long long v = number(text, 1000000);
    if (v == 0)
      refuse(std::string("selatan: the setting ") + name + " must be a whole number of MiB from 0 to 1000000");
    return static_cast<std::size_t>(v);
  }

  // A whole number between 1 and `most`.
  int count_up_to(const char* name, std::string_view fallback, int most) {
    const long long v = number(settings::value_or(name, fallback), most);
    if (v == 0)
      refuse(std::string("selatan: the setting ") + name + " must be a whole number between 1 and " + std::to_string(most));
    return static_cast<int>(v);
  }

  // A whole number between 0 and `most`.
  int count_from_zero(const char* name, std::string_view fallback, int most) {
    const std::string text = settings::value_or(name, fallback);
    if (text == "0") return 0;
    const long long v = number(text, most);
    if (v == 0)
      refuse(std::string("selatan: the setting ") + name + " must be a whole number between 0 and " + std::to_string(most));
    return static_cast<int>(v);
  }

  // A whole number of KiB between 1 and `most`, or "off" (0).
  std::size_t kib_or_off(const char* name, std::string_view fallback, int most) {
    const std::string text = settings::value_or(name, fallback);
    if (text == "off") return 0;
    const long long v = number(text, most);
    if (v == 0)
      refuse(std::string("selatan: the setting ") + name + " must be a whole number of KiB between 1 and " +
             std::to_string(most) + ", or off");
    return static_cast<std::size_t>(v);
  }

  // "on" or "off"; unset is off.
  bool on_or_off(const char* name) {
    const std::string text = settings::value_or(name, "off");
    if (text != "on" && text != "off") refuse(std::string("selatan: the setting ") + name + " must be on or off");
    return text == "on";
  }

  // "text" or "json"; unset is text.
  log::Format text_or_json(const char* name) {
    const std::string text = settings::value_or(name, "text");
    if (text != "text" && text != "json") refuse(std::string("selatan: the setting ") + name + " must be text or json");
    return text == "json" ? log::Format::json : log::Format::text;
  }

  // A value the caller found unusable, with the text that says why.
  std::string refuse(std::string text) {
    if (!failures_.empty()) failures_ += '\n';
    failures_ += text;
    return {};
  }

  // Every refusal's text, a line each; none when every setting is good.
  std::optional<Failure> failure() const {
    if (failures_.empty()) return std::nullopt;
    return fail(failures_);
  }

 private:
  // The text as a whole number between 1 and `most`; 0 when it is not one.
  static long long number(const std::string& text, long long most) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > most) return 0;
    return v;
  }

  std::string failures_;
};

// CORS_ORIGINS: a comma-separated list, blanks around each entry dropped; unset means any origin.
std::vector<std::string> allowed_origins(Reader& read) {
  std::vector<std::string> out;
  const std::string text = read.value_or("CORS_ORIGINS", "*");
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    const auto first = entry.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
      out.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) read.refuse("selatan: the setting CORS_ORIGINS cannot be used: it names no origin");
  return out;
}

}  // namespace

Result<Settings> Settings::from_environment(const RunModeSources& run_mode_sources) {
  Reader read;
  Settings s;
  s.db_user = read.value_or("DB_USER", "postgres");
  s.db_password = read.required_secret("DB_PASSWORD");
  s.db_host = read.value_or("DB_HOST", "127.0.0.1");
  s.db_port = read.value_or("DB_PORT", "5432");
  s.db_name = read.value_or("DB_NAME", "selatan");
  s.db_sslmode = read.value_or("DB_SSLMODE", "disable");
  if (auto servers = DatabaseServers::read(s.db_host, s.db_port, read.value_or("DB_READ_HOSTS", "")))
    s.db_servers = std::move(servers).value();
  else
    read.refuse(servers.error());
  if (std::size_t n = read.whole_count("DB_CONNECTIONS_PER_THREAD")) s.db_connections_per_thread = n;
  s.db_statement_timeout = read.whole_seconds("DB_STATEMENT_TIMEOUT", "30");

  if (const std::string uri = read.required_secret("AMQP_URL"); !uri.empty()) {
    if (auto broker = amqp::parse_uri(uri)) s.broker = *broker;
    else read.refuse("selatan: the setting AMQP_URL cannot be used: " + broker.error());
  }
  if (settings::lookup("BROKER_CHECK_INTERVAL"))
    s.broker_check_interval = read.whole_seconds("BROKER_CHECK_INTERVAL", "");

  s.mail.relay.host = read.required("SMTP_HOST");
  s.mail.relay.port = read.value_or("SMTP_PORT", "465");
  s.mail.relay.user = read.required("SMTP_USER");
  s.mail.relay.password = read.required_secret("SMTP_PASSWORD");
  s.mail.relay.timeout = read.whole_seconds("SMTP_TIMEOUT", "30");
  s.mail.from = read.required("MAIL_FROM");

  s.http_addr = read.value_or("HTTP_ADDR", "127.0.0.1:8080");
  s.cors_origins = allowed_origins(read);
  s.http_max_connections = read.whole_count("HTTP_MAX_CONNECTIONS");
  s.http_header_timeout = read.whole_seconds("HTTP_HEADER_TIMEOUT", "10");
  if (std::size_t mib = read.whole_count("REPLY_MEMORY_LIMIT")) s.reply_memory_limit_mib = mib;
  s.export_disk_limit_mib = read.mib_or_none("EXPORT_DISK_LIMIT");
  s.http_send_buffer_kib = read.kib_or_off("HTTP_SEND_BUFFER", "64", 65536);
  s.notify_schedule = read.value_or("NOTIFY_SCHEDULE", "0 21 * * 1-7");
  if (auto schedule = cron::Schedule::parse(s.notify_schedule); !schedule)
    read.refuse("selatan: the setting NOTIFY_SCHEDULE cannot be used: " + schedule.error());
  if (auto zone = find_zone(read.value_or("NOTIFY_ZONE", "Asia/Jakarta"))) s.notify_zone = *zone;
  else read.refuse("selatan: the setting NOTIFY_ZONE cannot be used: " + zone.error());
  s.notify_concurrency = read.count_up_to("NOTIFY_CONCURRENCY", "1", 256);
  s.notify_lease = read.whole_seconds("NOTIFY_LEASE", "60");
  s.notify_mails_per_connection = read.count_up_to("NOTIFY_MAILS_PER_CONNECTION", "1", 10000);
  s.notify_retries = read.count_from_zero("NOTIFY_RETRIES", "0", 100);
  s.notify_retry_delay = read.whole_seconds("NOTIFY_RETRY_DELAY", "60");
  s.notify_rate = read.count_from_zero("NOTIFY_RATE", "0", 1000000);
  s.idempotency_retention = std::chrono::hours(read.count_up_to("IDEMPOTENCY_RETENTION", "24", 8760));
  s.instance_name = settings::lookup("INSTANCE_NAME");
  s.shutdown_delay = read.seconds_from_zero("SHUTDOWN_DELAY");
  s.shutdown_grace = read.seconds_from_zero("SHUTDOWN_GRACE");
  s.api_token = read.secret_or_empty("API_TOKEN");
  s.api_tokens_file = read.value_or("API_TOKENS_FILE", "");
  s.jwt_keys_file = read.value_or("JWT_KEYS_FILE", "");
  s.jwt_audience = read.value_or("JWT_AUDIENCE", "");
  s.jwt_issuer = read.value_or("JWT_ISSUER", "");
  s.access_log = read.on_or_off("ACCESS_LOG");
  s.docs_dir = read.value_or("DOCS_DIR", "");
  s.log_format = read.text_or_json("LOG_FORMAT");
  if (auto failure = read.failure()) return *failure;

  // The configuration file is read only once every setting is known to be good.
  Result<RunMode> run_mode = read_run_mode(run_mode_sources);
  if (!run_mode) return fail("selatan: " + run_mode.error());
  s.run_mode = std::move(run_mode).value();
  return s;
}

namespace {

std::string connection_text_to(const Settings& s, const std::string& servers) {
  using orm::conninfo_value;
  return "user=" + conninfo_value(s.db_user) + " password=" + conninfo_value(s.db_password) + " " + servers +
         " dbname=" + conninfo_value(s.db_name) + " sslmode=" + conninfo_value(s.db_sslmode);
}

}  // namespace

std::string Settings::connection_text() const { return connection_text_to(*this, db_servers.writing_text()); }

std::string Settings::reading_connection_text() const {
  if (db_servers.replicas.empty()) return {};
  return connection_text_to(*this, db_servers.reading_text());
}

}  // namespace selatan::service
