// Databases for the benchmarks, made once and kept under the build folder: N folders of one
// object each, whose text holds a condition element, grouped 100 to a folder set.
#pragma once

#include <string>

namespace bench {

//! The connection string of a database with the given number of folders, made if missing.
std::string database(int folders);
//! The file behind database(folders).
std::string databaseFile(int folders);
//! The payload text of folder i.
std::string payloadText(int i);
//! Redirects standard output to /dev/null while alive (the server's console lines).
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();

 private:
  int saved_;
};

}  // namespace bench
