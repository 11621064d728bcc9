// A thin RAII wrapper of the SQLite C API: connections, prepared statements, transactions, and a
// statement's rows as the layer reads them (StatementRows). The only place that speaks to
// SQLite: its codes become this layer's exceptions here, keeping SQLite's own message. Not
// thread-safe: the layer serialises every use of a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "../BackendRows.h"
#include "cool/Record.h"
#include "cool/Types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace cool::detail::sqlite {

class Connection;

//! Why this process cannot write the database file (its folder, where SQLite makes the -wal,
//! -shm and -journal files; the file; a -wal or -shm left by another user; a read-only file
//! system), for a message; "" when none of them is the cause.
std::string unwritableReason(const std::string& file);

//! A prepared statement. Bind, step, read columns; reset() makes it ready to run again.
class Statement {
 public:
  Statement(Connection& conn, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, const std::string& v);
  //! Binds a payload value: bool and integers as integers, double as real, text as text.
  Statement& bindValue(int i, const Record::Value& v);
  //! Runs to the next row: true while a row is available, false when done.
  bool step();
  std::int64_t integer(int col);
  double real(int col);
  std::string text(int col);
  //! The text of a column without a copy, valid until the next step or reset.
  std::string_view view(int col);
  bool isNull(int col);
  //! The column as a payload value of the given storage type.
  Record::Value value(int col, StorageType::TypeId type);
  //! Ends the current run (releasing what it reads) and clears the bindings.
  void reset();

 private:
  Statement& check(int rc);
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

//! Resets a cached statement when the call using it ends, however it ends.
class Use {
 public:
  explicit Use(Statement& s) : s_(s) {}
  ~Use() { s_.reset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Statement* operator->() { return &s_; }
  Statement& operator*() { return s_; }

 private:
  Statement& s_;
};

enum class OpenMode { readOnly, readWrite, create };

//! One connection to a database file, with its prepared statements.
class Connection {
 public:
  //! Opens the file; throws StorageError naming it when SQLite cannot.
  Connection(const std::string& file, OpenMode mode, std::chrono::milliseconds busyTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& file() const { return file_; }
  //! Raises the exception for SQLite code rc, with what was being done.
  [[noreturn]] void fail(int rc, const std::string& what);
  //! Runs SQL without parameters or results.
  void exec(const char* sql);
  //! Runs SQL, ignoring any failure (a rollback on the way out).
  void execQuietly(const char* sql) noexcept;
  //! The statement of this SQL text, prepared at its first use and kept for the connection's
  //! life.
  Statement& cached(std::string_view sql);
  //! The rowid of the latest insert.
  std::int64_t lastInsertId();
  sqlite3* handle() { return db_; }
  //! True when SQLite opened the file for reading only (opened so, or not writable here).
  bool readOnly();

 private:
  //! The connection is gone: the last of this process's to the file, read-only, removes the
  //! -wal and -shm this process made when nobody uses them.
  void forget(bool readOnly) noexcept;
  std::string file_;
  sqlite3* db_ = nullptr;
  // By SQL text: equal texts share a statement, whatever string holds them.
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
};

//! A statement's rows as the layer reads them, stepped as they are read; the statement is reset
//! (its read ended) when the rows are destroyed.
class StatementRows : public Rows {
 public:
  explicit StatementRows(Statement& s) : s_(s) {}
  ~StatementRows() override { s_.reset(); }
  StatementRows(const StatementRows&) = delete;
  StatementRows& operator=(const StatementRows&) = delete;

  bool valid() override;
  void advance() override { stale_ = true; }
  bool isNull(int col) override { return s_.isNull(col); }
  std::int64_t integer(int col) override { return s_.integer(col); }
  std::string_view bytes(int col) override { return s_.view(col); }
  bool value(int col, StorageType::TypeId type, std::int64_t objectId, std::int64_t position,
             Record::Value& out) override;

 private:
  Statement& s_;
  bool stale_ = true;  // the next row is still to be stepped to
  bool on_ = false;
};

//! A transaction that rolls back unless committed. A write one takes the write lock at once
//! (BEGIN IMMEDIATE), so the busy timeout applies at its start.
class Transaction {
 public:
  enum Kind { read, write };
  Transaction(Connection& c, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

}  // namespace cool::detail::sqlite
