/*
 * Turns SQLite result codes into exceptions and inserts an object with its value through
 * statements the caller prepared. The object goes first, since the value row refers to its rowid.
 */
#include "BulkRows.h"

#include <stdexcept>

namespace bench {

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare");
  return st;
}

void insertObject(sqlite3* db, sqlite3_stmt* object, sqlite3_stmt* value, const std::string& text) {
  check(sqlite3_step(object), db, "insert object");
  sqlite3_reset(object);
  // Read before the value insert, which may change the last rowid.
  sqlite3_bind_int64(value, 1, sqlite3_last_insert_rowid(db));
  sqlite3_bind_text(value, 2, text.c_str(), -1, SQLITE_TRANSIENT);
  check(sqlite3_step(value), db, "insert value");
  sqlite3_reset(value);
}

}  // namespace bench
