// Rows written straight into the documented schema with the sqlite3 C API, for making the
// benchmarks' databases quickly: prepared statements in one transaction, errors as exceptions.
#pragma once

#include <sqlite3.h>

#include <string>

namespace bench {

//! The value row of an object: cool_values(object_id, field 0, text).
inline constexpr const char* kInsertValue = "INSERT INTO cool_values VALUES (?1, 0, ?2)";

//! Throws with what and the database's message unless rc is SQLITE_OK, _DONE or _ROW.
void check(int rc, sqlite3* db, const char* what);
//! The statement prepared on db; throws when sql does not prepare.
sqlite3_stmt* prepare(sqlite3* db, const char* sql);
//! Steps object (an insert into cool_objects, its values bound), then value (kInsertValue)
//! with the new object's id and text; both are reset for the next row.
void insertObject(sqlite3* db, sqlite3_stmt* object, sqlite3_stmt* value, const std::string& text);

}  // namespace bench
