// One database: its connection pool and its zone, opened once at start-up by the service and handed to whatever
// reads or writes it. Its name is the alias the console texts print ("default").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/orm/pool.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"

namespace selatan::orm {

// Connections a database keeps open at most.
inline constexpr std::size_t default_pool_size = 16;

struct Database {
  std::string name;  // the alias the texts print
  std::unique_ptr<Pool> pool;
  std::string conninfo;
  const date::time_zone* zone = nullptr;  // every time read back is shown in this zone

  // Opens the pool, pings the database and determines its zone. On failure the error's text is written through
  // the ORM's logger and returned.
  static Result<std::unique_ptr<Database>> open(std::string alias, std::string conninfo,
                                                std::size_t max_open = default_pool_size);
};

// Runs work(Connection&), which gives a Result, on a connection of the database's pool; a connection that cannot
// be had fails with the client's text.
template <class Work>
auto with_connection(const Database& db, Work&& work) -> decltype(work(std::declval<Connection&>())) {
  std::optional<Pool::Lease> lease;
  try {
    lease.emplace(db.pool->acquire());
  } catch (const Error& e) {
    return fail(e.what());
  }
  return work(**lease);
}

// The text of a connection text value, quoted only where it needs it (blank, quote, backslash, or empty).
std::string conninfo_value(std::string_view value);

}  // namespace selatan::orm
