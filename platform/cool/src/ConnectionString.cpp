#include "ConnectionString.h"

#include "Path.h"
#include "cool/Exception.h"

namespace cool::detail {

namespace {
const char* const kExample = "sqlite://;schema=<file>;dbname=<NAME>";
}

ConnectionString ConnectionString::parse(const std::string& text) {
  auto bad = [&](const std::string& why) {
    // The text itself is left out: it may hold a password.
    return InvalidConnectionString("invalid connection string: " + why + " (expected " + kExample +
                                   ")");
  };
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos) throw bad("no '<backend>://' at its start");
  ConnectionString cs;
  cs.backend = text.substr(0, sep);
  if (cs.backend.empty()) throw bad("the backend before '://' is empty");
  const std::string rest = text.substr(sep + 3);
  std::size_t pos = rest.find(';');
  cs.host = rest.substr(0, pos);
  while (pos != std::string::npos) {
    const std::size_t next = rest.find(';', pos + 1);
    const std::string item =
        rest.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    pos = next;
    if (item.empty()) continue;  // tolerate ";;" and a trailing ';'
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw bad("'" + printable(item.substr(0, eq)) + "' is not of the form key=value");
    }
    const std::string key = item.substr(0, eq);
    if (!cs.keys.emplace(key, item.substr(eq + 1)).second) {
      throw bad("the key '" + printable(key) + "' is given twice");
    }
  }
  return cs;
}

const std::string& ConnectionString::required(const std::string& key) const {
  auto it = keys.find(key);
  if (it == keys.end() || it->second.empty()) {
    throw InvalidConnectionString("invalid connection string: the key '" + key +
                                  "' is missing or empty (expected " + kExample + ")");
  }
  return it->second;
}

}  // namespace cool::detail
