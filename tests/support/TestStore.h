// Where a test keeps its conditions databases, on either backend: a file in a temporary folder,
// or a schema of its own in the run's PostgreSQL cluster (dropped at the end). Not thread-safe.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "support/PgCluster.h"
#include "support/Support.h"

namespace testing_support {

enum class BackendKind { sqlite, postgresql };

//! "sqlite" or "postgresql", for test names.
std::string backendName(BackendKind kind);
//! Prints the name in GoogleTest's messages.
inline void PrintTo(BackendKind kind, std::ostream* os) {
  *os << backendName(kind);
}

//! sqlite3's input that takes the write lock of a SQLite database (after running first, in the
//! same transaction), prints "locked" once it holds it, runs the shell command hold and then
//! commits: the lock is held while hold runs, or until the client is killed.
std::string sqliteLockScript(const std::string& hold, const std::string& first = "");

class TestStore {
 public:
  explicit TestStore(BackendKind kind);
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  BackendKind kind() const { return kind_; }
  //! The PostgreSQL schema of the store (postgresql only).
  const std::string& schema() const { return schema_; }
  //! The connection string of the named database in this store.
  std::string connect(const std::string& dbname = "COND") const;
  //! Runs SQL with the backend's own client (sqlite3, psql) on the store: rows as lines, fields
  //! separated by '|'.
  Result sql(const std::string& query) const;
  //! The client's command line, for a session fed on standard input.
  std::vector<std::string> clientArgs() const;
  //! Input for clientArgs() that holds the write lock on every node for the given seconds and
  //! prints "locked" once it holds it.
  std::string lockScript(int seconds) const;
  //! The text column of a payload value in cool_values, as the client prints it.
  std::string textColumn() const;
  //! Makes the store exist without a conditions database in it: a file of junk, or a schema
  //! holding another table.
  void makeJunk() const;
  //! True when the store exists at all (the file, or the schema).
  bool exists() const;
  //! The folder of the store's files (and of anything else the test keeps).
  const TempDir& dir() const { return dir_; }

 private:
  BackendKind kind_;
  TempDir dir_;
  std::string schema_;  // postgresql only
};

}  // namespace testing_support
