// Databases for the benchmarks, made once and kept under the build folder: N folders grouped
// 100 to a folder set, each with a payload of some 200 bytes. Most payloads hold a condition
// element, every 7th does not; every 10th folder holds objects in three channels, every 13th
// only in channels 1 and 2, so that its first object is not in channel 0.
#pragma once

#include <string>

namespace bench {

//! The connection string of a database with the given number of folders, made if missing.
std::string database(int folders);
//! The file behind database(folders).
std::string databaseFile(int folders);
//! The path of folder i.
std::string folderPath(int i);
//! The payload text of folder i (also used for new commands).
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
