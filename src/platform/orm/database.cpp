// Opening a database: the pool, the ping and the zone.
#include "platform/orm/database.hpp"

#include "platform/log/lines.hpp"

namespace selatan::orm {

// Opening goes from pool to ping to zone: taking the first connection is the ping, and only its
// failure makes open() fail. The zone starts as the local one and is replaced when the server's
// setting names a zone that can be found. The quoting helper stands apart and prepares single
// values for a connection text.
std::string conninfo_value(std::string_view v) {
  bool needs = v.empty();
  for (char c : v)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\'' || c == '\\')
      needs = true;
  if (!needs) return std::string(v);
  std::string q = "'";
  for (char c : v) {
    // The value it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

Result<std::unique_ptr<Database>> Database::open(std::string alias, std::string conninfo, std::size_t max_open) {
  auto db = std::make_unique<Database>();
  db->name = std::move(alias);
  db->conninfo = std::move(conninfo);
  db->zone = local_zone();
  db->pool = std::make_unique<Pool>(db->conninfo, max_open);

  std::string zone_name;
  try {
    auto conn = db->pool->acquire();
    // The inner try keeps a failed query from counting as a failed ping.
    try {
      auto r = conn->exec("SELECT current_setting('TIMEZONE')");
      if (r.rows() > 0) zone_name = std::string(r.value(0, 0));
    } catch (const Error&) {
      // The zone stays local; the name cannot be looked up.
    }
  } catch (const Error& e) {
    db->pool->close();
    std::string text = "register db Ping `" + db->name + "`, " + e.what();
    log::orm(text);
    return fail(std::move(text));
  }

  if (auto found = find_zone(zone_name)) db->zone = *found;
  else log::orm("Detect DB timezone: " + zone_name + " " + found.error());
  return db;
}

}  // namespace selatan::orm
