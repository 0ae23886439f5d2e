// Where the database's servers are: DB_HOST and DB_PORT, which may list several servers as libpq takes them (the
// primary and the standbys that may take its place), and DB_READ_HOSTS, the replicas that listings and the nightly
// pages read from; each list checked once, and the host and port lists of the connection texts made from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace selatan::service {

struct ServerAddress {
  std::string host, port;
};

struct DatabaseServers {
  std::vector<ServerAddress> primary;   // DB_HOST and DB_PORT: one port for every host, or one for each
  std::vector<ServerAddress> replicas;  // DB_READ_HOSTS; none by default

  // Fails with the text naming the setting that cannot be used and why.
  static Result<DatabaseServers> read(std::string_view hosts, std::string_view ports, std::string_view read_hosts);

  // The connection text's host and port entries of the servers that take writes: the first of them that accepts
  // writes is taken, so that no standby is ever written to.
  std::string writing_text() const;
  // ...and of the servers that listings read from: a replica where one answers as a standby, else any server of
  // either list (a replica that cannot be reached sends its reads back to the primary). Empty without replicas.
  std::string reading_text() const;
};

}  // namespace selatan::service
