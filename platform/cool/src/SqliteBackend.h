// The SQLite backend: one database file may hold several named conditions databases.
// The schema is described in docs/database-schema.md.
#pragma once

#include <memory>
#include <string>

#include "Backend.h"

namespace cool::detail {

//! Opens database dbname in the file at path; never creates anything.
std::shared_ptr<Backend> openSqlite(const std::string& path, const std::string& dbname,
                                    bool readOnly);
//! Creates the file when needed and database dbname in it with its root folder set.
std::shared_ptr<Backend> createSqlite(const std::string& path, const std::string& dbname);

//! The schema version this build reads and writes.
inline constexpr int kSchemaVersion = 1;

}  // namespace cool::detail
