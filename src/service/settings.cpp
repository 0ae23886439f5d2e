// Reading the settings and building the connection text.
#include "service/settings.hpp"

#include <unistd.h>

#include <charconv>

#include "platform/cron/schedule.hpp"
#include "platform/orm/database.hpp"
#include "platform/settings/environment.hpp"
#include "platform/time/time.hpp"

namespace selatan::service {
namespace {

std::chrono::seconds whole_seconds(const char* name, std::string_view fallback) {
  std::string text = settings::value_or(name, fallback);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > 86400)
    throw settings::Invalid(std::string("selatan: the setting ") + name +
                            " must be a whole number of seconds between 1 and 86400");
  return std::chrono::seconds(v);
}

// A count between 1 and 1,000,000; unset gives 0, the caller's default.
std::size_t whole_count(const char* name) {
  auto text = settings::lookup(name);
  if (!text) return 0;
  long long v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || v <= 0 || v > 1000000)
    throw settings::Invalid(std::string("selatan: the setting ") + name +
                            " must be a whole number between 1 and 1000000");
  return static_cast<std::size_t>(v);
}

// "on" or "off"; unset is off.
bool on_or_off(const char* name) {
  const std::string text = settings::value_or(name, "off");
  if (text != "on" && text != "off")
    throw settings::Invalid(std::string("selatan: the setting ") + name + " must be on or off");
  return text == "on";
}

// CORS_ORIGINS: a comma-separated list, blanks around each entry dropped; unset means any origin.
std::vector<std::string> allowed_origins() {
  std::vector<std::string> out;
  const std::string text = settings::value_or("CORS_ORIGINS", "*");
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
  if (out.empty()) throw settings::Invalid("selatan: the setting CORS_ORIGINS cannot be used: it names no origin");
  return out;
}

// The host's name and the process id: unique among the instances of one database at any moment.
std::string default_instance_name() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] ? host : "localhost") + ":" + std::to_string(getpid());
}

}  // namespace

Settings Settings::from_environment() {
  using settings::required;
  using settings::value_or;
  Settings s;
  s.db_user = value_or("DB_USER", "postgres");
  s.db_password = required("DB_PASSWORD");
  s.db_host = value_or("DB_HOST", "127.0.0.1");
  s.db_port = value_or("DB_PORT", "5432");
  s.db_name = value_or("DB_NAME", "selatan");
  s.db_sslmode = value_or("DB_SSLMODE", "disable");
  if (std::size_t n = whole_count("DB_CONNECTIONS_PER_THREAD")) s.db_connections_per_thread = n;
  s.db_statement_timeout = whole_seconds("DB_STATEMENT_TIMEOUT", "30");

  auto broker = amqp::parse_uri(required("AMQP_URL"));
  if (!broker) throw settings::Invalid("selatan: the setting AMQP_URL cannot be used: " + broker.error());
  s.broker = *broker;

  s.mail.relay.host = required("SMTP_HOST");
  s.mail.relay.port = value_or("SMTP_PORT", "465");
  s.mail.relay.user = required("SMTP_USER");
  s.mail.relay.password = required("SMTP_PASSWORD");
  s.mail.relay.timeout = whole_seconds("SMTP_TIMEOUT", "30");
  s.mail.from = required("MAIL_FROM");

  s.http_addr = value_or("HTTP_ADDR", "127.0.0.1:8080");
  s.cors_origins = allowed_origins();
  s.http_max_connections = whole_count("HTTP_MAX_CONNECTIONS");
  s.http_header_timeout = whole_seconds("HTTP_HEADER_TIMEOUT", "10");
  if (std::size_t mib = whole_count("REPLY_MEMORY_LIMIT")) s.reply_memory_limit_mib = mib;
  s.notify_schedule = value_or("NOTIFY_SCHEDULE", "0 21 * * 1-7");
  std::string error;
  if (auto schedule = cron::Schedule::parse(s.notify_schedule); !schedule)
    throw settings::Invalid("selatan: the setting NOTIFY_SCHEDULE cannot be used: " + schedule.error());
  std::string zone = value_or("NOTIFY_ZONE", "Asia/Jakarta");
  s.notify_zone = find_zone(zone, &error);
  if (!s.notify_zone) throw settings::Invalid("selatan: the setting NOTIFY_ZONE cannot be used: " + error);
  s.instance_name = value_or("INSTANCE_NAME", default_instance_name());
  s.api_token = value_or("API_TOKEN", "");
  s.access_log = on_or_off("ACCESS_LOG");
  return s;
}

std::string Settings::connection_text() const {
  using orm::conninfo_value;
  return "user=" + conninfo_value(db_user) + " password=" + conninfo_value(db_password) +
         " host=" + conninfo_value(db_host) + " port=" + conninfo_value(db_port) +
         " dbname=" + conninfo_value(db_name) + " sslmode=" + conninfo_value(db_sslmode);
}

}  // namespace selatan::service
