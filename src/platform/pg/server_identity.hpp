// Which server a connection reached: its cluster's system identifier and the timeline it writes on. A transaction
// id names one transaction only on the server that gave it; a standby promoted in its place shares the system
// identifier but writes on a new timeline, and may give the same ids to other transactions. A write's fate is
// therefore asked only of a server with the identity of the one the write was sent to.
#pragma once

#include <string>
#include <string_view>

namespace selatan::pg {

struct ServerIdentity {
  std::string system;    // pg_control_system().system_identifier, in decimal
  std::string timeline;  // eight hexadecimal digits, as in the names of the WAL's files
  bool operator==(const ServerIdentity&) const = default;
};

// Read once when a connection opens, in the open's own round trip. A primary's timeline is the one it writes WAL
// on now (pg_walfile_name of its current position): the timeline of its last checkpoint, which
// pg_control_checkpoint() gives, still names the old one until the first checkpoint after a promotion ends. A
// standby gives its last checkpoint's. Any role may call these functions.
inline constexpr std::string_view server_identity_sql =
    "SELECT s.system_identifier::text, CASE WHEN pg_is_in_recovery() THEN lpad(to_hex(c.timeline_id), 8, '0') "
    "ELSE left(pg_walfile_name(pg_current_wal_lsn()), 8) END FROM pg_control_system() s, pg_control_checkpoint() c";

}  // namespace selatan::pg
