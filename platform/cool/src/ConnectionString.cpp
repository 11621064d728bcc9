/*
 * Splits a connection string into backend, host and a key map in one left-to-right pass, throwing
 * at the first fault. Callers then ask for the keys they need through required().
 */
#include "ConnectionString.h"

#include "Path.h"
#include "cool/Exception.h"

namespace cool::detail {

namespace {
InvalidConnectionString bad(const std::string& why) {
  // The text itself is left out: it may hold a password.
  return InvalidConnectionString("invalid connection string: " + why +
                                 " (expected <backend>://<host>;key=value;..., such as "
                                 "sqlite://;schema=<file>;dbname=<NAME>)");
}
}  // namespace

ConnectionString ConnectionString::parse(const std::string& text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos) throw bad("no '<backend>://' at its start");
  ConnectionString cs;
  cs.backend = text.substr(0, sep);
  if (cs.backend.empty()) throw bad("the backend before '://' is empty");
  const std::string rest = text.substr(sep + 3);
  std::size_t pos = rest.find(';');
  cs.host = rest.substr(0, pos);
  for (int item = 1; pos != std::string::npos; ++item) {
    const std::size_t next = rest.find(';', pos + 1);
    const std::string part =
        rest.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    pos = next;
    if (part.empty()) continue;  // tolerate ";;" and a trailing ';'
    // Only the first '=' splits, so "a=b=c" gives key a the value "b=c".
    const std::size_t eq = part.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw bad("item " + std::to_string(item) + " after the host is not of the form key=value");
    }
    const std::string key = part.substr(0, eq);
    if (!cs.keys.emplace(key, part.substr(eq + 1)).second) {
      throw bad("the " + describeKey(key) + " is given twice");
    }
  }
  return cs;
}

const std::string& ConnectionString::required(const std::string& key) const {
  auto it = keys.find(key);
  // parse() accepts "key=" with an empty value; it is refused only here.
  if (it == keys.end() || it->second.empty()) {
    throw InvalidConnectionString("invalid connection string: the key '" + key +
                                  "' is missing or empty");
  }
  return it->second;
}

std::string describeKey(const std::string& key) {
  // A value containing ';' is cut there, and its tail can arrive here as a key.
  const bool plain = !key.empty() && key.size() <= 32 &&
                     key.find_first_not_of(
                         "abcdefghijklmnopqrstuvwxyz"
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
  return plain ? "key '" + key + "'" : "a key";
}

}  // namespace cool::detail
