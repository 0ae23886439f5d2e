// The database's server lists as the connections' texts name them: the servers that take writes, and the replicas
// before them for the listings.
#include <gtest/gtest.h>

#include "service/database_servers.hpp"

namespace selatan::service {
namespace {

TEST(DatabaseServers, ListsTheServersAsLibpqTakesThem) {
  struct Case {
    std::string hosts, ports, read_hosts, writing, reading;
  } cases[] = {
      {"127.0.0.1", "5432", "", "host=127.0.0.1 port=5432 target_session_attrs=read-write", ""},
      {"db-a, db-b", "5432", "", "host=db-a,db-b port=5432,5432 target_session_attrs=read-write", ""},
      {"db-a,db-b", "5433,5434", "replica-1:6432, [::1]:7432",
       "host=db-a,db-b port=5433,5434 target_session_attrs=read-write",
       "host=replica-1,::1,db-a,db-b port=6432,7432,5433,5434 target_session_attrs=prefer-standby"},
      {"/run/my sockets", "5432", "", "host='/run/my sockets' port=5432 target_session_attrs=read-write", ""},
  };
  for (const Case& c : cases) {
    Result<DatabaseServers> servers = DatabaseServers::read(c.hosts, c.ports, c.read_hosts);
    ASSERT_TRUE(servers) << c.hosts << ": " << servers.error();
    EXPECT_EQ(servers->writing_text(), c.writing) << c.hosts;
    EXPECT_EQ(servers->reading_text(), c.reading) << c.hosts;
  }
}

}  // namespace
}  // namespace selatan::service
