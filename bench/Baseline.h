// The conditions snapshot done by hand with the sqlite3 C API, the baseline the server's
// figures are set against: one query for the nodes and their first payloads, the same console
// lines each flushed at once, the same marker rule, the two lists in buffers of their exact
// length.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

struct BaselineLists {
  std::string folders, conditions;  // the lists as the server publishes them
};

//! Builds both lists from the database file, printing each line to console with a flush.
BaselineLists baselineSnapshot(const std::string& file, std::FILE* console);

//! Stores count objects into the existing folders of the file with the sqlite3 C API, as the
//! server does for commands: one durable transaction each (close the latest object, insert the
//! object and its value), WAL and synchronous FULL. Folder i % folders gets command i, from
//! interval start firstStart + i / folders. Returns the stores per second.
double rawStores(const std::string& file, int folders, int count, int firstStart);

}  // namespace bench
