// Benchmark data: a database of its own on the local cluster, with the tables and realistic rows.
#pragma once

#include <memory>
#include <string>

#include "platform/orm/database.hpp"

namespace selatan::bench {

// Drops and creates the database, creates the three tables; returns its connection text.
std::string fresh_database(const std::string& name);
// Opens the database as the service does; throws with the failure's text.
std::unique_ptr<orm::Database> open_database(const std::string& conninfo);
// Runs SQL on the database.
void sql(const std::string& conninfo, const std::string& statement);
// Adds `count` consumers with realistic field sizes (ids 1..count).
void seed_konsumens(const std::string& conninfo, int count);
// Adds `count` contracts (ids 1..count) spread evenly over the consumers 1..konsumens.
void seed_transaksis(const std::string& conninfo, int count, int konsumens);
// Adds `count` instalments (ids 1..count) spread evenly over the contracts 1..transaksis, months 1, 2, ... each.
void seed_transaksi_details(const std::string& conninfo, int count, int transaksis);

}  // namespace selatan::bench
