// Parsing of connection strings: "<backend>://<host>;key=value;key=value...". Messages never
// repeat a value or the host: that is where a password would be.
#pragma once

#include <map>
#include <string>

namespace cool::detail {

struct ConnectionString {
  std::string backend;                      // "sqlite"
  std::string host;                         // empty for sqlite
  std::map<std::string, std::string> keys;  // schema, dbname, ...

  //! Parses text; throws InvalidConnectionString naming the fault. Keys are checked by the backend.
  static ConnectionString parse(const std::string& text);
  //! The value of a key that must be present; throws InvalidConnectionString otherwise.
  const std::string& required(const std::string& key) const;
};

//! A key for a message: "key 'name'" for a plain name, "a key" for anything else.
std::string describeKey(const std::string& key);

}  // namespace cool::detail
