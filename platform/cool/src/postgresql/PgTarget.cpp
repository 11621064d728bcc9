#include "PgTarget.h"

#include <utility>
#include <vector>

#include "cool/Exception.h"
#include "hostport/HostPort.h"

namespace cool::detail::pg {

namespace {

// A host goes into libpq's connection settings: only a name, an address or an absolute
// directory for a local socket, so that nothing in it can read as another setting.
template <typename Bad>
std::pair<std::string, std::string> parseHost(std::string_view item, const Bad& bad) {
  if (item.empty()) return {};  // libpq's default host
  hostport::HostPort hp;
  try {
    hp = hostport::parse(item, /*socketDirectories=*/true);
  } catch (const hostport::Invalid& e) {
    throw bad(e.what());
  }
  if (hp.host[0] != '/' &&
      hp.host.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:") !=
          std::string::npos) {
    throw bad(
        "the host is neither a host name, an address, nor an absolute directory for a socket");
  }
  return {hp.host, hp.port == 0 ? std::string() : std::to_string(hp.port)};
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
  const auto items = hostport::splitList(cs.host);
  for (const std::string_view item : items) {
    if (item.empty() && items.size() > 1) throw bad("the host list has an empty entry");
    auto [host, port] = parseHost(item, bad);
    hosts.push_back(std::move(host));
    ports.push_back(std::move(port));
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
