// Reading the lists of database servers and writing them as libpq's host and port lists.
#include "service/database_servers.hpp"

#include <charconv>

#include "platform/orm/database.hpp"

namespace selatan::service {
namespace {

// The comma-separated entries, blanks around each dropped.
std::vector<std::string_view> entries(std::string_view list) {
  // A list with n commas gives n + 1 entries: "a, b," gives "a", "b" and "", and empty text gives
  // one empty entry. The result is thus never empty, and its views point into the caller's text.
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    const auto first = entry.find_first_not_of(" \t");
    // A blank entry must be caught first, since substr at npos throws.
    entry = first == std::string_view::npos ? std::string_view()
                                            : entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    out.push_back(entry);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

bool usable_port(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole entry must be digits: "5432x" stops before the end, "+5432" does not parse, "-1"
  // parses but is out of range, and a number too large for int sets ec.
  return ec == std::errc() && end == text.data() + text.size() && v >= 1 && v <= 65535;
}

Failure refused(std::string_view setting, std::string_view why) {
  return fail("selatan: the setting " + std::string(setting) + " cannot be used: " + std::string(why));
}

std::string quoted(std::string_view entry) { return "\"" + std::string(entry) + "\""; }

// The servers' entries as libpq lists them: hosts and ports in the same order, each list comma-separated.
std::string listed(const std::vector<ServerAddress>& servers) {
  // An empty list text marks the first server, which works because read refuses empty hosts. Both
  // lists grow together, so the n-th port belongs to the n-th host.
  std::string hosts, ports;
  for (const ServerAddress& s : servers) {
    hosts += (hosts.empty() ? "" : ",") + s.host;
    ports += (ports.empty() ? "" : ",") + s.port;
  }
  return "host=" + orm::conninfo_value(hosts) + " port=" + orm::conninfo_value(ports);
}

}  // namespace

// Entries are checked before any server is built, and the first bad one ends the reading. An empty
// DB_PORT is refused as one unusable port, not taken as a default.
Result<DatabaseServers> DatabaseServers::read(std::string_view hosts, std::string_view ports,
                                              std::string_view read_hosts) {
  DatabaseServers servers;
  const std::vector<std::string_view> host_list = entries(hosts);
  const std::vector<std::string_view> port_list = entries(ports);
  for (std::string_view host : host_list)
    if (host.empty()) return refused("DB_HOST", "it lists an empty host in " + quoted(hosts));
  for (std::string_view port : port_list)
    if (!usable_port(port))
      return refused("DB_PORT", quoted(port) + " is not a port (a whole number between 1 and 65535)");
  if (port_list.size() != 1 && port_list.size() != host_list.size())
    return refused("DB_PORT", "it lists " + std::to_string(port_list.size()) + " ports for the " +
                                  std::to_string(host_list.size()) +
                                  " hosts of DB_HOST (give one port for all of them, or one for each)");
  // The count check above keeps the index in range. Hosts "a,b" with port "5432" give a:5432 and
  // b:5432; with "5432,5433" the second becomes b:5433.
  for (std::size_t i = 0; i < host_list.size(); ++i)
    servers.primary.push_back({std::string(host_list[i]), std::string(port_list[port_list.size() == 1 ? 0 : i])});

  // Only text of no length means no replicas; a lone blank goes on and is refused as not
  // host:port.
  if (read_hosts.empty()) return servers;
  for (std::string_view entry : entries(read_hosts)) {
    // The last colon is the one that splits, because an IPv6 address has colons of its own:
    // "[::1]:5433" gives "[::1]" and "5433", and the brackets are then dropped, as libpq takes the
    // bare address.
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos)
      return refused("DB_READ_HOSTS", quoted(entry) + " is not host:port");
    std::string_view host = entry.substr(0, colon);
    const std::string_view port = entry.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return refused("DB_READ_HOSTS", quoted(entry) + " names no host");
    if (!usable_port(port))
      return refused("DB_READ_HOSTS", quoted(entry) + " has no port (a whole number between 1 and 65535)");
    servers.replicas.push_back({std::string(host), std::string(port)});
  }
  return servers;
}

// With read-write, libpq passes over a server whose sessions are read-only and tries the next one
// listed.
std::string DatabaseServers::writing_text() const { return listed(primary) + " target_session_attrs=read-write"; }

std::string DatabaseServers::reading_text() const {
  if (replicas.empty()) return {};
  // The replicas stand first because libpq tries hosts in the order listed. With prefer-standby it
  // looks through the whole list for a standby, then goes through it again taking any server.
  std::vector<ServerAddress> all = replicas;
  all.insert(all.end(), primary.begin(), primary.end());
  return listed(all) + " target_session_attrs=prefer-standby";
}

}  // namespace selatan::service
