// Reading the settings and building the connection text.
#include "connects/Settings.hpp"

#include "platform/orm/database.hpp"
#include "platform/settings/environment.hpp"

namespace selatan::connects {

// Gathers the database settings from the environment and turns them into connection text. Only
// DB_PASSWORD has no default, so its absence throws; the other five fall back to a local
// PostgreSQL server.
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
  return s;
}

std::string Settings::connection_text() const {
  using orm::conninfo_value;
  // Spaces separate the pairs, so an unquoted value containing one would be cut short there.
  return "user=" + conninfo_value(db_user) + " password=" + conninfo_value(db_password) +
         " host=" + conninfo_value(db_host) + " port=" + conninfo_value(db_port) +
         " dbname=" + conninfo_value(db_name) + " sslmode=" + conninfo_value(db_sslmode);
}

}  // namespace selatan::connects
