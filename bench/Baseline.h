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

}  // namespace bench
