// A thin RAII wrapper of libpq: one connection, its prepared statements, parameters sent and
// results read in binary. The only place that speaks to libpq: its failures become this layer's
// exceptions here, keeping the server's own message. No password ever passes through it
// (libpq's own password file applies). Not thread-safe: the backend serialises every use.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cool/Exception.h"

struct pg_conn;
struct pg_result;

namespace cool::detail::pg {

//! The connection was lost (or could not be made again): nothing more can be sent on it.
class ConnectionLost : public StorageUnavailable {
  using StorageUnavailable::StorageUnavailable;
};

//! Where to connect. Empty fields are left to libpq (its PG* variables, then its defaults).
struct Target {
  std::string host;  // a host name, an address, or an absolute directory for a local socket
  std::string port;
  std::string user;
  //! "PostgreSQL server at HOST:PORT", for messages.
  std::string describe() const;
};

//! The parameters of one statement, each with its type, sent in binary.
class Params {
 public:
  Params& int8(std::int64_t v);
  Params& int4(std::int32_t v);
  Params& float8(double v);
  Params& boolean(bool v);
  //! A text, copied.
  Params& text(std::string_view v);
  //! Bytes, not copied (payloads may be large). REQUIRES: v outlives the statement's run.
  Params& bytea(std::string_view v);
  //! A NULL of the type of the named method ("int8", "float8", "bytea").
  Params& null(unsigned type);

  int size() const { return static_cast<int>(types_.size()); }
  const unsigned* types() const { return types_.data(); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

  static constexpr unsigned kInt8 = 20, kInt4 = 23, kFloat8 = 701, kBool = 16, kText = 25,
                            kBytea = 17;

 private:
  Params& add(unsigned type, const char* data, std::size_t size);
  std::vector<unsigned> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
  std::vector<std::unique_ptr<char[]>> owned_;  // numbers in network byte order, texts
};

//! One statement's result rows, read in binary.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* r);
  int rows() const;
  bool isNull(int row, int col) const;
  //! An int8, int4, int2 or bool column as an integer.
  std::int64_t integer(int row, int col) const;
  double real(int row, int col) const;
  //! A text or bytea column's bytes, valid while the result lives.
  std::string_view bytes(int row, int col) const;
  //! The elements of an int8[] column of one dimension (or none) without NULLs, in the array's
  //! order; valid while the result lives. Throws StorageError for another array.
  class Int8Array;
  Int8Array int8Array(int row, int col) const;
  //! The memory the result takes, in bytes.
  std::size_t memory() const;
  //! libpq's result, still owned; null for none.
  pg_result* get() const;
  //! Gives up libpq's result to the caller.
  pg_result* release();

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> r_;
};

//! An int8[] column's elements as the server sent them (binary, each after its length).
class Result::Int8Array {
 public:
  std::size_t size() const { return size_; }
  std::int64_t operator[](std::size_t i) const;

 private:
  friend class Result;
  const char* data_ = nullptr;  // the first element's length
  std::size_t size_ = 0;
};

//! Session settings applied at every connection.
struct SessionSettings {
  std::string schema;  // the search path: this schema only
  std::chrono::milliseconds lockTimeout{5000};
  bool readOnly = false;
  //! libpq's target_session_attrs: "read-write" to pass over standbys in a host list, "any".
  std::string targetSessionAttrs = "any";
};

//! A notice another session sent with NOTIFY (see Connection::notifications).
struct Notification {
  int senderPid = 0;  // the sending session's server process
  std::string payload;
};

class Connection;

//! A statement sent without waiting for its result (Connection::post): the server works on it
//! while the caller does something else. Move-only; a result never taken is read and dropped.
class Posted {
 public:
  Posted() = default;
  Posted(Posted&& other) noexcept;
  Posted& operator=(Posted&& other) noexcept;
  ~Posted();
  //! The result, waiting for it; throws as Connection::once would have.
  Result take();
  //! Reads what has arrived of the result, without waiting: a large result the caller has not
  //! taken yet then does not fill the socket and stop the server sending it.
  void receive();

 private:
  friend class Connection;
  explicit Posted(Connection* c) : c_(c) {}
  Connection* c_ = nullptr;
};

//! One statement of Connection::runAll.
struct Statement {
  const char* sql;
  const Params* params;
  const char* what;      // names the work for a message
  bool prepared = true;  // prepared once per connection, as run() does; else as once()
};

//! One connection to a PostgreSQL server.
class Connection {
 public:
  //! Connects; throws StorageUnavailable when the server cannot be reached or refuses the login.
  Connection(Target target, SessionSettings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  //! True once the connection was lost.
  bool lost() const;
  //! Drops the connection and connects again (prepared statements are made anew).
  void reconnect();
  //! Runs SQL without parameters (BEGIN, COMMIT, DDL, a cursor's FETCH); what names the work for a
  //! message.
  Result exec(const std::string& sql, const char* what);
  //! Runs SQL prepared once per connection (one statement for each distinct text) with binary
  //! parameters and binary results. The parameters' types fix the statement's.
  Result run(const char* sql, const Params& params, const char* what);
  //! Runs SQL with binary parameters, unprepared (statements run once).
  Result once(const std::string& sql, const Params& params, const char* what);
  //! Runs statements in one round trip, in order, each as run() or once() would; the server
  //! skips those after a failure. Throws the first failure; failedAt, when given, is set to its
  //! index (and to the count when none failed).
  std::vector<Result> runAll(const std::vector<Statement>& statements,
                             std::size_t* failedAt = nullptr);
  //! Sends SQL with binary parameters, unprepared, and returns at once; any other use of the
  //! connection first reads its result and keeps it for Posted::take. REQUIRES: no other
  //! statement posted and not yet taken.
  Posted post(const std::string& sql, const Params& params, const char* what);
  //! Commits the open transaction. A connection lost meanwhile leaves its outcome unknown: the
  //! error says so.
  void commit();
  //! Runs SQL, ignoring any failure (a rollback on the way out).
  void execQuietly(const char* sql) noexcept;
  //! name as a quoted SQL identifier (PQescapeIdentifier), for the DDL that cannot bind it.
  std::string quoteIdentifier(const std::string& name);
  //! "PostgreSQL schema 'S' at HOST:PORT", for messages.
  std::string describeSchema() const;

  // Following other writers.

  //! Counts the connections made (1 after the first): a new count means a new server session.
  std::uint64_t generation() const { return generation_; }
  //! The server process of this session (0 when lost).
  int backendPid() const;
  //! The notices that arrived on this session since the last call, read without waiting and
  //! without a round trip. REQUIRES: no statement in flight. Throws ConnectionLost.
  std::vector<Notification> notifications();

 private:
  friend class Posted;
  struct Pipeline;
  void connect();
  // runAll's steps.
  void send(const Statement& st, std::size_t i, Pipeline& p);
  pg_result* nextResult();
  void receive(const Statement& st, std::size_t i, Pipeline& p);
  void skipToSync();
  //! Reads the result of the posted statement, if any is on its way, and keeps it.
  void land() noexcept;
  Result check(pg_result* r, const char* what);
  [[noreturn]] void fail(pg_result* r, const char* what);

  Target target_;
  SessionSettings settings_;
  pg_conn* conn_ = nullptr;
  std::uint64_t generation_ = 0;
  // SQL text -> its prepared statement's name: equal texts share one, whatever string holds them.
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
  // The posted statement: on its way (inFlight_), then its result or failure until taken.
  bool posted_ = false, inFlight_ = false;
  const char* postedWhat_ = "";
  std::optional<Result> postedResult_;
  std::exception_ptr postedError_;
};

//! A transaction that rolls back unless committed.
class Transaction {
 public:
  //! begin: the BEGIN statement ("BEGIN", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").
  Transaction(Connection& c, const char* begin);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  //! Commits. A connection lost during the commit leaves its outcome unknown: the error says so.
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

}  // namespace cool::detail::pg
