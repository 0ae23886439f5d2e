// Driver and database registration.
#include "platform/orm/database.hpp"

#include <map>
#include <mutex>

#include "platform/log/lines.hpp"

namespace selatan::orm {
namespace {

std::map<std::string, Dialect>& drivers() {
  static std::map<std::string, Dialect> d{{"postgres", Dialect::Postgres}};
  return d;
}

// Aliases are added during start-up only and never removed, so lookups afterwards need no lock.
std::map<std::string, std::unique_ptr<Database>, std::less<>>& aliases() {
  static std::map<std::string, std::unique_ptr<Database>, std::less<>> a;
  return a;
}

}  // namespace

std::optional<std::string> register_driver(const std::string& name, Dialect dialect) {
  auto [it, added] = drivers().emplace(name, dialect);
  if (!added && it->second != dialect) return "driverName `" + name + "` db driver already registered and is other type";
  return std::nullopt;
}

Database* find_database(std::string_view alias) {
  auto it = aliases().find(alias);
  return it == aliases().end() ? nullptr : it->second.get();
}

std::string conninfo_value(std::string_view v) {
  bool needs = v.empty();
  for (char c : v)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\'' || c == '\\')
      needs = true;
  if (!needs) return std::string(v);
  std::string q = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

std::optional<std::string> register_database(const std::string& alias, const std::string& driver,
                                             const std::string& conninfo, std::size_t max_open) {
  std::unique_ptr<Pool> pool;
  auto fail = [&](std::string text) {
    if (pool) pool->close();
    log::orm(text);
    return std::optional<std::string>(std::move(text));
  };
  auto known = drivers().find(driver);
  if (known == drivers().end())
    return fail("register db `" + alias + "`, sql: unknown driver \"" + driver + "\" (forgotten import?)");
  pool = std::make_unique<Pool>(conninfo, max_open);

  auto db = std::make_unique<Database>();
  db->name = alias;
  db->driver = driver;
  db->dialect = known->second;
  db->conninfo = conninfo;
  db->zone = local_zone();

  std::string zone_name;
  try {
    auto conn = pool->acquire();
    try {
      auto r = conn->exec("SELECT current_setting('TIMEZONE')");
      if (r.rows() > 0) zone_name = std::string(r.value(0, 0));
    } catch (const Error&) {
      // The zone stays local; the name cannot be looked up.
    }
  } catch (const Error& e) {
    return fail("register db Ping `" + alias + "`, " + e.what());
  }
  if (find_database(alias)) return fail("DataBase alias name `" + alias + "` already registered, cannot reuse");

  std::string why;
  if (const date::time_zone* z = find_zone(zone_name, &why)) db->zone = z;
  else log::orm("Detect DB timezone: " + zone_name + " " + why);

  db->pool = std::move(pool);
  aliases().emplace(alias, std::move(db));
  return std::nullopt;
}

}  // namespace selatan::orm
