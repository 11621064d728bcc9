#include "PgTarget.h"

#include <utility>
#include <vector>

#include "cool/Exception.h"

namespace cool::detail::pg {

namespace {

// One HOST[:PORT] of a connection string: a host name, an address ([IPv6] with a port), or an
// absolute directory for a local socket; the port from 1 to 65535, or empty.
template <typename Bad>
std::pair<std::string, std::string> parseHost(const std::string& item, const Bad& bad) {
  std::string host = item, port;
  if (!host.empty() && host[0] == '[') {  // [IPv6]:port
    const std::size_t end = host.find(']');
    if (end == std::string::npos) throw bad("the host's '[' has no ']'");
    if (end + 1 < host.size()) {
      if (host[end + 1] != ':') throw bad("the host has text after its ']'");
      port = host.substr(end + 2);
    }
    host = host.substr(1, end - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // A socket directory may hold ':' itself; it ends in a port only when digits follow.
    if (!host.empty() && host[0] == '/' &&
        port.find_first_not_of("0123456789") != std::string::npos) {
      host = item;
      port.clear();
    }
  }
  if (!port.empty() || item.ends_with(":")) {
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
        std::stoi(port) > 65535) {
      throw bad("the port after the host is not a number from 1 to 65535");
    }
  }
  if (!host.empty() && host[0] != '/' &&
      host.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:") !=
          std::string::npos) {
    throw bad(
        "the host is neither a host name, an address, nor an absolute directory for a socket");
  }
  return {host, port};
}

}  // namespace

// The keys a postgresql connection string takes; anything else is refused so that a typo
// cannot go unnoticed. The host and the values are never echoed: a password could hide there.
Target parseTarget(const ConnectionString& cs) {
  auto bad = [](const std::string& why) {
    return InvalidConnectionString("invalid connection string: " + why +
                                   " (expected postgresql://HOST[:PORT][,HOST2[:PORT2]...];"
                                   "schema=<SCHEMA>;dbname=<NAME>[;user=<USER>])");
  };
  for (const auto& [key, value] : cs.keys) {
    if (key == "password") {
      throw bad(
          "passwords never go in the connection string; put it in ~/.pgpass, or in the file "
          "PGPASSFILE names");
    }
    if (key != "schema" && key != "dbname" && key != "user") {
      throw bad("unknown " + describeKey(key) + " (postgresql takes schema, dbname and user)");
    }
  }
  if (cs.host.find('@') != std::string::npos) {
    throw bad(
        "the host holds '@': give the user as ;user=<USER>, and the password in ~/.pgpass or "
        "PGPASSFILE");
  }
  // HOST[:PORT] or a list of them, HOST1[:PORT1],HOST2[:PORT2]: libpq tries them in turn.
  // A socket directory cannot hold ',' here, as libpq itself splits the list on it.
  Target t;
  std::vector<std::string> hosts, ports;
  for (std::size_t from = 0;;) {
    const std::size_t comma = cs.host.find(',', from);
    const std::string item =
        cs.host.substr(from, comma == std::string::npos ? comma : comma - from);
    if (item.empty() && cs.host.find(',') != std::string::npos) {
      throw bad("the host list has an empty entry");
    }
    auto [host, port] = parseHost(item, bad);
    hosts.push_back(std::move(host));
    ports.push_back(std::move(port));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    t.host += (i == 0 ? "" : ",") + hosts[i];
    t.port += (i == 0 ? "" : ",") + ports[i];
  }
  // No port anywhere: libpq's default (PGPORT, then 5432) for every host.
  if (t.port.find_first_not_of(',') == std::string::npos) t.port.clear();
  if (auto it = cs.keys.find("user"); it != cs.keys.end()) t.user = it->second;
  const std::string& schema = cs.required("schema");
  if (schema.size() > 63) {
    throw bad("the schema name is longer than the 63 bytes PostgreSQL keeps of a name");
  }
  return t;
}

SessionSettings sessionSettings(const ConnectionString& cs, const Settings& settings,
                                bool readOnly) {
  SessionSettings s;
  s.schema = cs.required("schema");
  s.lockTimeout = settings.busyTimeout;
  s.readOnly = readOnly;
  return s;
}

}  // namespace cool::detail::pg
