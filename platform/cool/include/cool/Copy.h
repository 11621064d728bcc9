// Copies a whole conditions database from one connection string to another, either backend,
// either direction: every node, folder specification and object, with its insertion time. This
// is how a site moves from a file to a database server. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cool/Settings.h"

namespace cool {

struct CopyCounts {
  std::uint64_t nodes = 0;    // nodes made in the destination, beside its root "/"
  std::uint64_t objects = 0;  // objects stored
};

//! Creates the database dest (as createDatabase would) and fills it from one consistent read of
//! source, in one transaction: dest is seen whole or not at all. Calls progress about once a
//! second while it runs. Throws DatabaseExists when dest already holds the database, and what
//! opening source throws (source is only read).
CopyCounts copyDatabase(const std::string& source, const std::string& dest,
                        const std::function<void(const CopyCounts&)>& progress = {},
                        const Settings& settings = Settings::fromEnv());

}  // namespace cool
