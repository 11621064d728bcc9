// Parsing of connection strings: "<backend>://<host>;key=value;key=value...".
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

}  // namespace cool::detail
