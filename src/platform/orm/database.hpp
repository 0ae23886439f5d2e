// Database aliases: a named registration of one database with its driver, connection pool and database zone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/orm/pool.hpp"
#include "platform/time/time.hpp"

namespace selatan::orm {

enum class Dialect { Postgres };

struct Database {
  std::string name;
  std::string driver;
  Dialect dialect = Dialect::Postgres;
  std::unique_ptr<Pool> pool;
  std::string conninfo;
  const date::time_zone* zone = nullptr;  // every time read back is shown in this zone
};

// Registers a driver name for a dialect; an error text when the name is taken by another dialect.
std::optional<std::string> register_driver(const std::string& name, Dialect dialect);

// Connections a database alias keeps open at most.
inline constexpr std::size_t default_pool_size = 16;

// Registers a database alias: opens its pool, pings it, determines its zone. On failure the error's text is
// written through the ORM's logger and returned; the alias is then not registered.
std::optional<std::string> register_database(const std::string& alias, const std::string& driver,
                                             const std::string& conninfo, std::size_t max_open = default_pool_size);

// The alias of that name, or null.
Database* find_database(std::string_view alias);

// The text of a connection text value, quoted only where it needs it (blank, quote, backslash, or empty).
std::string conninfo_value(std::string_view value);

}  // namespace selatan::orm
