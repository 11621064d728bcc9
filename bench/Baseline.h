// The conditions snapshot done by hand with the sqlite3 C API, the baseline the server's
// figures are set against: one query for the nodes and their first payloads, the same console
// lines each flushed at once, the same marker rule, the two lists in buffers of their exact
// length.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace bench {

struct BaselineLists {
  std::string folders, conditions;  // the lists as the server publishes them
};

//! Builds both lists from the database file, printing each line to console with a flush.
BaselineLists baselineSnapshot(const std::string& file, std::FILE* console);

//! Stores into existing folders with the sqlite3 C API as the server does for commands: one
//! durable transaction each (close the latest object, insert the object and its value), WAL and
//! synchronous FULL.
class RawStore {
 public:
  explicit RawStore(const std::string& file);
  ~RawStore();
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;
  //! The node id of a folder.
  long long folder(const std::string& path);
  //! Stores text into the folder from since on.
  void store(long long folder, long long since, const std::string& text);

 private:
  struct Statements;
  std::unique_ptr<Statements> s_;
};

//! Stores count objects into the first folders of the file (folder i % folders gets command i,
//! from interval start firstStart + i / folders) with RawStore; the stores per second.
double rawStores(const std::string& file, int folders, int count, int firstStart);

}  // namespace bench
