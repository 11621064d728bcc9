/*
 * Keeps a tree of nodes, and the objects stored in its folders, in one SQLite file. openSqlite()
 * and createSqlite() build a SqliteBackend around one Connection, and attach() or create() then
 * sets the database id that node queries filter by. Node lookups go through a memory cache; a
 * listing leaves a read transaction open for lookups that follow its order, and writes end it
 * before beginning their own. browse() returns a SqliteCursor, which keeps the backend alive and
 * steps a borrowed prepared statement under the backend's mutex.
 */
#include "SqliteBackend.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "Path.h"
#include "cool/Exception.h"

namespace cool::detail {

namespace {

// How long a writer waits for another process's lock before failing.
int busyTimeoutMs() {
  if (const char* env = std::getenv("COOL_BUSY_TIMEOUT_MS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    // strtol must consume the whole text: the first test refuses an empty value, the second one
    // such as "500ms". A number too large for long comes back as LONG_MAX and fails the range.
    if (end != env && *end == '\0' && v >= 0 && v <= 3600000) return static_cast<int>(v);
    throw InvalidConnectionString("COOL_BUSY_TIMEOUT_MS='" + printable(env) +
                                  "' is not a number of milliseconds between 0 and 3600000");
  }
  return 5000;
}

// Run in order by create(), inside its transaction. The statements leave existing tables alone, so
// a second database can be added to the same file. The value column of cool_values has no declared
// type, so SQLite keeps each value in the storage class it was bound with.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS cool_schema(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS cool_databases("
    " db_id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, created TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS cool_nodes("
    " node_id INTEGER PRIMARY KEY,"
    " db_id INTEGER NOT NULL REFERENCES cool_databases(db_id),"
    " path TEXT NOT NULL,"
    " parent_id INTEGER REFERENCES cool_nodes(node_id),"
    " is_folder INTEGER NOT NULL CHECK (is_folder IN (0, 1)),"
    " description TEXT NOT NULL,"
    " versioning INTEGER,"
    " created TEXT NOT NULL,"
    " UNIQUE (db_id, path))",
    "CREATE TABLE IF NOT EXISTS cool_fields("
    " node_id INTEGER NOT NULL REFERENCES cool_nodes(node_id),"
    " position INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " type_id INTEGER NOT NULL,"
    " PRIMARY KEY (node_id, position),"
    " UNIQUE (node_id, name)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS cool_objects("
    " object_id INTEGER PRIMARY KEY,"
    " node_id INTEGER NOT NULL REFERENCES cool_nodes(node_id),"
    " channel INTEGER NOT NULL,"
    " since INTEGER NOT NULL,"
    " until INTEGER NOT NULL,"
    " inserted TEXT NOT NULL,"
    " CHECK (since < until))",
    // Single-version folders never hold two objects with one since in a channel.
    "CREATE UNIQUE INDEX IF NOT EXISTS cool_objects_by_folder"
    " ON cool_objects(node_id, channel, since)",
    "CREATE TABLE IF NOT EXISTS cool_values("
    " object_id INTEGER NOT NULL REFERENCES cool_objects(object_id),"
    " position INTEGER NOT NULL,"
    " value,"
    " PRIMARY KEY (object_id, position)) WITHOUT ROWID",
};

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The fraction of the current second: 1.5 s after the epoch this is 1500000 % 1000000 = 500000,
  // and the text ends in "01.500000Z". The fixed widths make the texts sort in time order.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

// Turns an SQLite failure into this layer's exception, keeping SQLite's own message.
[[noreturn]] void fail(sqlite3* db, int rc, const std::string& file, const std::string& what) {
  // Without a connection there is no last message to ask for, only the general text of the code.
  const std::string detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The connection reports extended codes, whose low byte is the primary one: SQLITE_BUSY_SNAPSHOT
  // is 517, and 517 & 0xff is 5, SQLITE_BUSY.
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    throw DatabaseBusy("database file '" + file + "' is locked by another process (" + what + ": " +
                       detail +
                       "); try again once the other writer is done, or raise COOL_BUSY_TIMEOUT_MS");
  }
  if (primary == SQLITE_READONLY) {
    throw ReadOnlyDatabase("database file '" + file + "' cannot be written (" + what + ": " +
                           detail + "); check the file's permissions");
  }
  throw StorageError("database file '" + file + "': " + what + " failed: " + detail);
}

// Statement and Connection use each other, so the Statement members that call into a Connection
// are defined after both classes.
class Connection;

// A prepared statement. Cached statements are reset by Use when a call is done with them.
class Statement {
 public:
  Statement(Connection& conn, const char* sql);
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The binds return the statement, so calls can be chained up to step(). Parameters count from 1,
  // result columns from 0.
  Statement& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
  Statement& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary string may be gone before
    // step() runs.
    return check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  Statement& bindValue(int i, const Record::Value& v) {
    return std::visit(
        [&](const auto& x) -> Statement& {
          using T = std::decay_t<decltype(x)>;
          // A bool is stored as the integer 0 or 1; value() turns it back with a test against 0.
          if constexpr (std::is_same_v<T, bool>)
            return bind(i, std::int64_t{x ? 1 : 0});
          else if constexpr (std::is_same_v<T, double>)
            return check(sqlite3_bind_double(stmt_, i, x));
          else
            return bind(i, x);
        },
        v);
  }
  //! True while a row is available.
  bool step();
  std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) {
    // The text is fetched before its length, because sqlite3_column_bytes() then counts the bytes
    // of that same UTF-8 form. The explicit length keeps NUL bytes inside the text.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt_, col));
  }
  bool isNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // The inverse of bindValue(): the column's type is taken from the field's specification, as the
  // table does not record it.
  Record::Value value(int col, StorageType::TypeId type) {
    switch (type) {
      case StorageType::Bool:
        return integer(col) != 0;
      case StorageType::Double:
        return sqlite3_column_double(stmt_, col);
      case StorageType::Int32:
      case StorageType::UInt32:
      case StorageType::Int64:
        return integer(col);
      default:
        return text(col);
    }
  }
  void reset() {
    sqlite3_reset(stmt_);
    // A reset alone keeps the old bindings. Clearing them makes a parameter that the next use
    // leaves unbound NULL, which insertNode() relies on for a missing parent or versioning mode.
    sqlite3_clear_bindings(stmt_);
  }

 private:
  Statement& check(int rc);
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a cached statement when the call using it ends, however it ends.
class Use {
 public:
  // Holds a reference only: the statement stays owned by the connection's cache.
  explicit Use(Statement& s) : s_(s) {}
  ~Use() { s_.reset(); }
  Statement* operator->() { return &s_; }
  Statement& operator*() { return s_; }

 private:
  Statement& s_;
};

class Connection {
 public:
  Connection(const std::string& file, int flags) : file_(file) {
    // The backend serialises every use of the connection itself: SQLite need not lock again.
    const int rc = sqlite3_open_v2(file.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // The message belongs to the handle, so it is copied before the handle is closed.
      const std::string detail = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      // SQLite may hand out a handle even when opening fails, and the destructor does not run for
      // a constructor that throws, so it is closed here.
      sqlite3_close(db_);
      db_ = nullptr;
      throw StorageError("cannot open database file '" + file + "': " + detail);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busyTimeoutMs());
  }
  ~Connection() {
    // Statements must be finalized while the connection is still there, so the cache goes first.
    cache_.clear();
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() { return db_; }
  const std::string& file() const { return file_; }
  [[noreturn]] void fail(int rc, const std::string& what) { detail::fail(db_, rc, file_, what); }

  //! Runs SQL without parameters or results.
  void exec(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    // The message is dropped because fail() reads it from the connection; freeing a null pointer
    // does nothing.
    sqlite3_free(err);
    if (rc != SQLITE_OK) fail(rc, sql);
  }
  //! A statement prepared once and kept for the connection's life.
  Statement& cached(const char* sql) {
    // The same SQL text gives the same statement, so two uses of one text must not overlap: the
    // inner one would rebind and reset the outer one's rows. If preparing throws, the slot stays
    // empty and the next call tries again.
    auto& slot = cache_[sql];
    if (!slot) slot = std::make_unique<Statement>(*this, sql);
    return *slot;
  }

 private:
  std::string file_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

Statement::Statement(Connection& conn, const char* sql) : conn_(conn) {
  const int rc =
      sqlite3_prepare_v3(conn.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) conn.fail(rc, "preparing a query");
}

bool Statement::step() {
  // One call runs a plain INSERT or UPDATE to its end and gives false; a SELECT needs a call for
  // each row and a last one that gives false.
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_.fail(rc, "running a query");
}

Statement& Statement::check(int rc) {
  if (rc != SQLITE_OK) conn_.fail(rc, "binding a query parameter");
  return *this;
}

// A write transaction that takes the write lock at once (so the busy timeout applies at BEGIN)
// and rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    // The result is ignored, as a destructor that may run during another exception must not throw.
    if (!done_) sqlite3_exec(c_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    c_.exec("COMMIT");
    // Set only after COMMIT has succeeded, so a commit that throws is still rolled back.
    done_ = true;
  }

 private:
  Connection& c_;
  bool done_ = false;
};

// Must be owned by a shared_ptr, because browse() hands shared ownership to its cursors. A cursor
// thus never outlives the backend whose statement and mutex it uses.
class SqliteBackend : public Backend, public std::enable_shared_from_this<SqliteBackend> {
 public:
  SqliteBackend(const std::string& file, int flags) : conn_(file, flags) {
    // SQLite enforces REFERENCES only on connections that ask for it, and the setting is not
    // stored in the file.
    conn_.exec("PRAGMA foreign_keys = ON");
    conn_.exec("PRAGMA synchronous = FULL");
  }

  ~SqliteBackend() override {
    std::lock_guard lock(mutex_);
    // Ends an open read transaction before the connection closes. No cursor is left by now, since
    // each one holds a share of the backend.
    endWalk();
  }

  // Opens an existing conditions database by name.
  void attach(const std::string& dbname) {
    // Checked first, so a file of another kind gets a clear message instead of a failed query on a
    // table it lacks.
    checkSchema();
    Use q(conn_.cached("SELECT db_id FROM cool_databases WHERE name = ?1"));
    q->bind(1, dbname);
    if (!q->step()) {
      throw DatabaseNotFound("database file '" + conn_.file() + "' holds no database named '" +
                             printable(dbname) + "'; create it with 'conddb create'");
    }
    dbId_ = q->integer(0);
  }

  void create(const std::string& dbname) {
    // Must come before the transaction, since SQLite cannot switch to or from WAL inside one. In
    // this mode readers can go on while another connection writes.
    conn_.exec("PRAGMA journal_mode = WAL");
    // The write lock is held from here to the commit, so no other process can add the same name
    // between the check and the insert. A throw on the way undoes tables, version and rows
    // together.
    Transaction t(conn_);
    for (const char* sql : kSchema) conn_.exec(sql);
    {
      // A version already in the file is kept, so the check that follows compares the file's own
      // version with this build's, not the one just offered.
      Use v(conn_.cached("INSERT OR IGNORE INTO cool_schema(key, value) VALUES ('version', ?1)"));
      v->bind(1, std::to_string(kSchemaVersion)).step();
    }
    checkSchema();
    {
      Use q(conn_.cached("SELECT 1 FROM cool_databases WHERE name = ?1"));
      q->bind(1, dbname);
      if (q->step()) {
        throw DatabaseExists("database file '" + conn_.file() +
                             "' already holds a database named '" + printable(dbname) + "'");
      }
    }
    const std::string now = utcNow();
    {
      Use q(conn_.cached("INSERT INTO cool_databases(name, created) VALUES (?1, ?2)"));
      q->bind(1, dbname).bind(2, now).step();
    }
    dbId_ = sqlite3_last_insert_rowid(conn_.handle());
    // The root has no parent and is a folder set. createNode() depends on it: its walk up the tree
    // stops there at the latest.
    insertNode("/", std::nullopt, false, "", nullptr, now);
    t.commit();
  }

  std::vector<std::string> listNodePaths(bool ascending) override {
    std::lock_guard lock(mutex_);
    // The listing opens a read transaction that the caller's walk over it then shares (see
    // touch()): the walk reads one consistent state, without a lock round per node.
    endWalk();
    // A plain BEGIN takes no lock yet: the state is fixed by the first SELECT after it, and the
    // lookups that follow the listing see that same state.
    conn_.exec("BEGIN");
    walkOpen_ = true;
    // A new number makes the marks of earlier listings stale at once, without a visit to each
    // cached node.
    ++walkGen_;
    std::vector<std::string> paths;
    listed_.clear();
    walkPos_ = 0;
    try {
      if (cache_.empty()) {
        // First listing: the nodes with their payload fields, in one pass.
        Use q(conn_.cached(
            ascending ? "SELECT n.path, n.node_id, n.is_folder, n.description, n.versioning, "
                        "f.name, f.type_id"
                        " FROM cool_nodes n LEFT JOIN cool_fields f ON f.node_id = n.node_id"
                        " WHERE n.db_id = ?1 ORDER BY n.path, f.position"
                      : "SELECT n.path, n.node_id, n.is_folder, n.description, n.versioning, "
                        "f.name, f.type_id"
                        " FROM cool_nodes n LEFT JOIN cool_fields f ON f.node_id = n.node_id"
                        " WHERE n.db_id = ?1 ORDER BY n.path DESC, f.position"));
        q->bind(1, dbId_);
        // A node has one row per field, so the rows are taken in groups: readNode() consumes one
        // node's rows and stops on the first row of the next. For "/a" with two fields and "/b"
        // with none, the three rows give two turns of this loop. The ORDER BY keeps a node's rows
        // together.
        bool more = q->step();
        while (more) {
          std::string path = q->text(0);
          more = readNode(*q, path);
          listedAt(paths.size());
          paths.push_back(std::move(path));
        }
      } else {
        // Later listings: the paths alone; only nodes new since then are read whole.
        Use q(conn_.cached(
            ascending ? "SELECT path FROM cool_nodes WHERE db_id = ?1 ORDER BY path"
                      : "SELECT path FROM cool_nodes WHERE db_id = ?1 ORDER BY path DESC"));
        q->bind(1, dbId_);
        while (q->step()) {
          std::string path = q->text(0);
          // Either call leaves the node as the latest looked up, which listedAt() then marks.
          // loadNode() runs its own statement, so this one keeps its place.
          if (cachedNode(path) == nullptr && !loadNode(path)) continue;
          listedAt(paths.size());
          paths.push_back(std::move(path));
        }
      }
    } catch (...) {
      // A failed listing must not leave its transaction open, or a later BEGIN would be refused.
      endWalk();
      throw;
    }
    // The index of the final entry; reading that entry ends the walk in touch().
    walkLast_ = static_cast<std::uint32_t>(paths.size()) - 1;
    // An empty listing has nothing to walk, so its transaction ends at once.
    if (paths.empty()) endWalk();
    return paths;
  }

  std::optional<bool> nodeKind(const std::string& path) override {
    std::lock_guard lock(mutex_);
    auto row = findNodeLocked(path);
    if (!row) return std::nullopt;
    return row->isFolder;
  }

  std::optional<NodeRow> findNode(const std::string& path) override {
    std::lock_guard lock(mutex_);
    return findNodeLocked(path);
  }

  NodeRow createNode(const std::string& path, bool isFolder, const std::string& description,
                     const FolderSpecification& spec, bool createParents) override {
    std::lock_guard lock(mutex_);
    // SQLite allows no transaction within another, so the listing's one has to end first.
    endWalk();
    Transaction t(conn_);
    if (auto existing = findNodeLocked(path)) {
      throw NodeExists("cannot create " + std::string(isFolder ? "folder" : "folder set") + " '" +
                       path + "': a " + (existing->isFolder ? "folder" : "folder set") +
                       " already exists there");
    }
    // Walk up to the nearest existing ancestor, remembering the missing ones.
    std::vector<std::string> missing;
    std::string parent = parentPath(path);
    std::optional<NodeRow> ancestor;
    // Stops at the nearest ancestor found, or throws at the first missing one when parents may not
    // be created. For "/a/b/c" with only "/" present, missing becomes "/a/b", "/a".
    while (!(ancestor = findNodeLocked(parent))) {
      if (!createParents) {
        throw NodeNotFound("cannot create '" + path + "': its parent folder set '" + parent +
                           "' does not exist (ask for parents to be created)");
      }
      missing.push_back(parent);
      parent = parentPath(parent);
    }
    if (ancestor->isFolder) {
      throw InvalidPath("cannot create '" + path + "': '" + ancestor->path +
                        "' is a folder, and folders hold no nodes");
    }
    const std::string now = utcNow();
    std::int64_t parentId = ancestor->id;
    // Walked backwards, so parents come before children: "/a" is inserted first and its id becomes
    // the parent of "/a/b". Created parents are folder sets without a description.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      parentId = insertNode(*it, parentId, false, "", nullptr, now);
    }
    NodeRow row;
    row.id = insertNode(path, parentId, isFolder, description, isFolder ? &spec : nullptr, now);
    row.path = path;
    row.isFolder = isFolder;
    row.description = intern(description);
    // A folder set keeps a null specification.
    if (isFolder) row.spec = intern(spec);
    t.commit();
    // Cached only after the commit, so a rolled-back node can never be served from memory. Parents
    // created on the way are read from the file when first asked for.
    cache_.emplace(path, CachedNode{row.id, row.isFolder, row.description, row.spec});
    return row;
  }

  std::unique_ptr<ObjectCursor> browse(const NodeRow& folder, ValidityKey since, ValidityKey until,
                                       const ChannelSelection& channels) override;

  void storeObject(const NodeRow& folder, ValidityKey since, ValidityKey until, ChannelId channel,
                   const std::vector<Record::Value>& values) override {
    std::lock_guard lock(mutex_);
    endWalk();
    Transaction t(conn_);
    {
      // Only the object with the greatest since in this channel matters, as new objects must start
      // after it.
      Use latest(
          conn_.cached("SELECT object_id, since, until FROM cool_objects"
                       " WHERE node_id = ?1 AND channel = ?2 ORDER BY since DESC LIMIT 1"));
      latest->bind(1, folder.id).bind(2, std::int64_t{channel});
      if (latest->step()) {
        const ValidityKey lastSince = latest->integer(1);
        // With the latest object starting at 10, a new one from 10 or earlier is refused and one
        // from 11 is accepted.
        if (since <= lastSince) {
          throw InsertionIntoPast("cannot store into '" + folder.path + "' channel " +
                                  std::to_string(channel) + " from " + std::to_string(since) +
                                  ": its latest object starts at " + std::to_string(lastSince) +
                                  ", and a single-version folder only grows forward");
        }
        // The older object is cut where the new one begins: [10, 100) followed by a store from 50
        // becomes [10, 50). An object that ended at 40 is left alone, and the gap from 40 to 50
        // stays.
        if (latest->integer(2) > since) {
          // The id is read before the reset, which discards the current row.
          const std::int64_t id = latest->integer(0);
          latest->reset();
          Use close(conn_.cached("UPDATE cool_objects SET until = ?1 WHERE object_id = ?2"));
          close->bind(1, since).bind(2, id).step();
        }
      }
    }
    {
      Use ins(
          conn_.cached("INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
                       " VALUES (?1, ?2, ?3, ?4, ?5)"));
      // An interval whose since is not below until breaks the table's CHECK; the throw then also
      // undoes the cut made above.
      ins->bind(1, folder.id).bind(2, std::int64_t{channel}).bind(3, since).bind(4, until);
      ins->bind(5, utcNow()).step();
    }
    // Read before another row is inserted, as it names the connection's latest insert.
    const std::int64_t objectId = sqlite3_last_insert_rowid(conn_.handle());
    for (std::size_t i = 0; i < values.size(); ++i) {
      Use v(
          conn_.cached("INSERT INTO cool_values(object_id, position, value) VALUES (?1, ?2, ?3)"));
      // The position is the value's index, and browsing returns the values in that order.
      v->bind(1, objectId).bind(2, static_cast<std::int64_t>(i)).bindValue(3, values[i]).step();
    }
    t.commit();
  }

  // For the cursors, which step their statements outside the backend's own methods.
  std::mutex& mutex() { return mutex_; }
  Connection& connection() { return conn_; }

 private:
  void checkSchema() {
    Use q(conn_.cached(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'cool_schema'"));
    // count(*) always gives a row, so a missing table shows as 0.
    if (!q->step() || q->integer(0) == 0) {
      throw DatabaseNotFound("file '" + conn_.file() +
                             "' is not a conditions database (it has no cool_schema table)");
    }
    q->reset();
    Use v(conn_.cached("SELECT value FROM cool_schema WHERE key = 'version'"));
    // A schema table without a version row is refused like a wrong version, since "none" equals no
    // number.
    const std::string version = v->step() ? v->text(0) : "none";
    if (version != std::to_string(kSchemaVersion)) {
      throw StorageError("database file '" + conn_.file() + "' has schema version " + version +
                         ", but this build reads version " + std::to_string(kSchemaVersion));
    }
  }

  // What a NodeRow needs except the path, which is the cache's key. Description and specification
  // are shared with equal nodes and with the rows handed out.
  struct CachedNode {
    std::int64_t id;
    bool isFolder;
    std::shared_ptr<const std::string> description;
    std::shared_ptr<const FolderSpecification> spec;
    std::uint32_t listGen = 0;  // the listing that last gave this node, and its position there
    std::uint32_t listPos = 0;
  };

  // The cached node at path, or null. Callers ask about one node several times in a row
  // (exists, get, browse), so the last answer is kept aside.
  CachedNode* cachedNode(const std::string& path) {
    if (last_ != nullptr && last_->first == path) return &last_->second;
    // walkPos_ is the entry last read, so a caller following the listing asks for the one after
    // it: after entry 4, entry 5 is tried first.
    if (walkOpen_ && walkPos_ + 1 < listed_.size() && listed_[walkPos_ + 1]->first == path) {
      last_ = listed_[walkPos_ + 1];  // the walk's next node, found without hashing
      return &last_->second;
    }
    auto it = cache_.find(path);
    if (it == cache_.end()) return nullptr;
    // A pointer to an element of an unordered_map stays valid when the map grows, so last_ and
    // listed_ can hold it as long as nothing is erased.
    last_ = &*it;
    return &it->second;
  }

  std::optional<NodeRow> findNodeLocked(const std::string& path) {
    CachedNode* node = cachedNode(path);
    // Comes before the read below: a path that is not cached ends the walk, so loadNode() sees the
    // current state of the file and not that of the listing. A path that is not found is not
    // remembered, so a node created later by another process can be found.
    touch(node);
    if (node == nullptr) {
      if (!loadNode(path)) return std::nullopt;
      node = cachedNode(path);
    }
    return NodeRow{node->id, path, node->isFolder, node->description, node->spec};
  }

  // Reads one node with its payload fields into the cache; false when there is none.
  bool loadNode(const std::string& path) {
    // The LEFT JOIN gives a node without payload fields one row with NULL field columns, so no row
    // at all means there is no such node.
    Use q(conn_.cached(
        "SELECT n.path, n.node_id, n.is_folder, n.description, n.versioning, f.name, f.type_id"
        " FROM cool_nodes n LEFT JOIN cool_fields f ON f.node_id = n.node_id"
        " WHERE n.db_id = ?1 AND n.path = ?2 ORDER BY f.position"));
    q->bind(1, dbId_).bind(2, path);
    if (!q->step()) return false;
    readNode(*q, path);
    return true;
  }

  // Reads the rows of one node (one per payload field) into the cache, starting at the current
  // row, and leaves it as the latest looked up; false when no row is left after them.
  bool readNode(Statement& q, const std::string& path) {
    // REQUIRES: q stands on a row with the seven columns in the order that the listing and
    // loadNode() select.
    const std::int64_t id = q.integer(1);
    CachedNode* node = cachedNode(path);
    std::optional<FolderSpecification> spec;
    const bool isFolder = q.integer(2) != 0;
    // For a node already cached the specification stays empty, and the loop below merely steps
    // past its rows.
    if (node == nullptr && isFolder) {
      spec.emplace(static_cast<FolderVersioning::Mode>(q.integer(4)));
    }
    const std::string description = node == nullptr ? q.text(3) : std::string();
    bool more;
    do {
      // A NULL name comes from the join and means that the folder has no fields.
      if (spec && !q.isNull(5)) {
        spec->payloadSpecification().extend(q.text(5),
                                            static_cast<StorageType::TypeId>(q.integer(6)));
      }
    } while ((more = q.step()) && q.integer(1) == id);
    if (node == nullptr) {
      cache_.emplace(path,
                     CachedNode{id, isFolder, intern(description), spec ? intern(*spec) : nullptr});
      // Makes the new entry the latest looked up, as callers expect.
      cachedNode(path);
    }
    return more;
  }

  // Marks the latest looked-up node as the listing's entry number pos.
  void listedAt(std::size_t pos) {
    // REQUIRES: last_ is the node just read, so a lookup must come directly before this call.
    last_->second.listGen = walkGen_;
    last_->second.listPos = static_cast<std::uint32_t>(pos);
    listed_.push_back(last_);
  }

  // Keeps the listing's read transaction while reads follow the listing forward; anything else
  // (a node it did not list, one before the last read, the last one listed) ends it first, so
  // such reads see the current state.
  void touch(const CachedNode* node) {
    if (!walkOpen_) return;
    // With five entries walkLast_ is 4: reading entries 0 to 3 in order, repeats included, keeps
    // the transaction, and reading entry 4 ends it. Going back from 3 to 1 ends it too. A listing
    // of one entry ends at its first lookup.
    if (node != nullptr && node->listGen == walkGen_ && node->listPos >= walkPos_ &&
        node->listPos < walkLast_) {
      walkPos_ = node->listPos;
      return;
    }
    endWalk();
  }

  void endWalk() {
    // Callers need not know whether a walk is open; without one this does nothing.
    if (!walkOpen_) return;
    walkOpen_ = false;
    listed_.clear();
    listed_.shrink_to_fit();
    // If the commit is refused, a rollback closes the transaction instead, so the next BEGIN can
    // work. Neither result throws, since the destructor and an exception handler call this.
    if (sqlite3_exec(conn_.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  // One shared copy of each distinct description and specification.
  std::shared_ptr<const std::string> intern(const std::string& description) {
    auto& slot = descriptions_[description];
    if (!slot) slot = std::make_shared<const std::string>(description);
    return slot;
  }
  std::shared_ptr<const FolderSpecification> intern(const FolderSpecification& spec) {
    // The key spells out what makes two specifications equal here: the mode, then each field's
    // name and type in order, set apart by control characters. The same fields in another order
    // get an entry of their own.
    std::string key = std::to_string(spec.versioningMode());
    const RecordSpecification& fields = spec.payloadSpecification();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      key += '\x1e' + fields[i].name + '\x1f' + std::to_string(fields[i].type);
    }
    auto& slot = specs_[key];
    if (!slot) slot = std::make_shared<const FolderSpecification>(spec);
    return slot;
  }

  // REQUIRES: a transaction is open, so that the node and its fields appear together or not at
  // all. Gives the new node's id.
  std::int64_t insertNode(const std::string& path, std::optional<std::int64_t> parent,
                          bool isFolder, const std::string& description,
                          const FolderSpecification* spec, const std::string& now) {
    {
      Use q(
          conn_.cached("INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, "
                       "versioning, created)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
      q->bind(1, dbId_).bind(2, path);
      // Left unbound, the parameter is NULL; the same holds for the versioning mode of a folder
      // set.
      if (parent) q->bind(3, *parent);
      q->bind(4, std::int64_t{isFolder ? 1 : 0}).bind(5, description);
      if (spec != nullptr) q->bind(6, std::int64_t{spec->versioningMode()});
      q->bind(7, now).step();
    }
    // Taken at once, as the field rows below refer to it.
    const std::int64_t id = sqlite3_last_insert_rowid(conn_.handle());
    if (spec != nullptr) {
      const RecordSpecification& fields = spec->payloadSpecification();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        Use f(conn_.cached(
            "INSERT INTO cool_fields(node_id, position, name, type_id) VALUES (?1, ?2, ?3, ?4)"));
        // The position keeps the order of the specification, which readNode() restores by
        // extending in that order.
        f->bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, fields[i].name);
        f->bind(4, std::int64_t{fields[i].type}).step();
      }
    }
    return id;
  }

  std::mutex mutex_;  // guards everything below, and every cursor's steps
  // Declared before the idle browses, so it is destroyed after they have been finalized.
  Connection conn_;
  // Set by attach() or create(), which must succeed before other calls are made.
  std::int64_t dbId_ = 0;
  std::unordered_map<std::string, CachedNode> cache_;  // nodes seen, by path (rows never change)
  std::pair<const std::string, CachedNode>* last_ = nullptr;  // the latest looked up; never erased
  std::vector<std::pair<const std::string, CachedNode>*>
      listed_;  // the open walk's nodes, in order
  std::unordered_map<std::string, std::shared_ptr<const std::string>> descriptions_;
  std::unordered_map<std::string, std::shared_ptr<const FolderSpecification>> specs_;
  // Cursors can be open side by side, each with its own bindings and row, so browses are lent out
  // from here and not taken from the connection's cache. Index 0 holds those ordered by channel
  // first, index 1 those by since first.
  std::vector<std::unique_ptr<Statement>> idleBrowse_[2];  // prepared browses, by order
  bool walkOpen_ = false;  // the read transaction of the latest listing is still open
  // The number of the latest listing, the entry last read in it and its final entry. Numbers begin
  // at 1, so a node with listGen 0 has not been listed.
  std::uint32_t walkGen_ = 0, walkPos_ = 0, walkLast_ = 0;

 public:
  // A prepared browse statement for the given folder and order, taken from the idle ones when
  // there is one. REQUIRES: mutex_ held.
  std::unique_ptr<Statement> takeBrowse(const std::string& path, bool byChannel) {
    // A browse counts as a read of its folder: it either stays in the listing's transaction or
    // ends it first.
    touch(cachedNode(path));
    auto& idle = idleBrowse_[byChannel ? 0 : 1];
    if (!idle.empty()) {
      auto s = std::move(idle.back());
      idle.pop_back();
      return s;
    }
    // An ORDER BY cannot be a parameter, so each order has its own text. Objects overlapping the
    // range are chosen, with until excluded: one from 10 to 20 is found for 19 to 30 but not for
    // 20 to 30. The position comes last in the order, so an object's values arrive in field order.
    return std::make_unique<Statement>(
        conn_, byChannel
                   ? "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.value"
                     " FROM cool_objects o LEFT JOIN cool_values v ON v.object_id = o.object_id"
                     " WHERE o.node_id = ?1 AND o.channel BETWEEN ?2 AND ?3"
                     " AND o.since <= ?5 AND o.until > ?4"
                     " ORDER BY o.channel, o.since, v.position"
                   : "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.value"
                     " FROM cool_objects o LEFT JOIN cool_values v ON v.object_id = o.object_id"
                     " WHERE o.node_id = ?1 AND o.channel BETWEEN ?2 AND ?3"
                     " AND o.since <= ?5 AND o.until > ?4"
                     " ORDER BY o.since, o.channel, v.position");
  }
  // Gives a browse statement back, reset. REQUIRES: mutex_ held.
  void returnBrowse(bool byChannel, std::unique_ptr<Statement> s) {
    s->reset();
    idleBrowse_[byChannel ? 0 : 1].push_back(std::move(s));
  }
};

// Walks the rows of one browse: one row per (object, field), grouped by object.
class SqliteCursor : public ObjectCursor {
 public:
  // REQUIRES: folder has a specification, which next() reads for the number and types of the
  // values.
  SqliteCursor(std::shared_ptr<SqliteBackend> backend, const NodeRow& folder, ValidityKey since,
               ValidityKey until, const ChannelSelection& channels)
      : backend_(std::move(backend)),
        spec_(folder.spec),
        byChannel_(channels.order() == ChannelSelection::channelBeforeSince) {
    // Held while the statement is taken and bound, as takeBrowse() demands.
    std::lock_guard lock(backend_->mutex());
    stmt_ = backend_->takeBrowse(folder.path, byChannel_);
    stmt_->bind(1, folder.id).bind(2, std::int64_t{channels.firstChannel()});
    stmt_->bind(3, std::int64_t{channels.lastChannel()}).bind(4, since).bind(5, until);
  }

  ~SqliteCursor() override {
    std::lock_guard lock(backend_->mutex());
    // Gives the statement back when the caller stops before the last row; after a full walk there
    // is nothing left to return.
    finish();
  }

  bool next(ObjectRow& row) override {
    std::lock_guard lock(backend_->mutex());
    // The statement was given back at the end of the rows, so further calls keep giving false.
    if (!stmt_) return false;
    // A pending row is already current, and stepping here would lose it.
    if (!pending_ && !stmt_->step()) return finish();
    pending_ = false;
    const std::int64_t id = stmt_->integer(0);
    row.channel = static_cast<ChannelId>(stmt_->integer(1));
    row.since = stmt_->integer(2);
    row.until = stmt_->integer(3);
    row.insertionTime = stmt_->text(4);
    row.values.clear();
    // One row per payload field: an object is complete after its last field, so the cursor
    // never reads ahead into the next object.
    const RecordSpecification& types = spec_->payloadSpecification();
    // An object of a folder without payload fields still has one row, with a NULL value.
    const std::size_t rows = std::max<std::size_t>(types.size(), 1);
    for (std::size_t n = 0;;) {
      // The values read so far give the index of the next one's type; a NULL adds no value.
      if (!stmt_->isNull(5) && row.values.size() < types.size()) {
        row.values.push_back(stmt_->value(5, types[row.values.size()].type));
      }
      // With two fields, the first row gives n = 1 and a step, the second gives n = 2 and returns
      // without another step.
      if (++n == rows) return true;
      // The rows ended inside this object, so it is still delivered and the next call reports the
      // end.
      if (!stmt_->step()) {
        finish();
        return true;
      }
      if (stmt_->integer(0) != id) {
        pending_ = true;  // a short object: this row starts the next one
        return true;
      }
    }
  }

 private:
  // REQUIRES: the backend's mutex held.
  bool finish() {
    // Moving the pointer out leaves stmt_ null, which makes a second call harmless and marks the
    // cursor as ended.
    if (stmt_) backend_->returnBrowse(byChannel_, std::move(stmt_));  // the reset ends the read
    return false;
  }

  std::shared_ptr<SqliteBackend> backend_;
  // Shared, so the cursor can go on after the caller's NodeRow is gone.
  std::shared_ptr<const FolderSpecification> spec_;
  bool byChannel_;
  std::unique_ptr<Statement> stmt_;
  // True while the statement stands on the first row of an object not yet delivered.
  bool pending_ = false;
};

std::unique_ptr<ObjectCursor> SqliteBackend::browse(const NodeRow& folder, ValidityKey since,
                                                    ValidityKey until,
                                                    const ChannelSelection& channels) {
  return std::make_unique<SqliteCursor>(shared_from_this(), folder, since, until, channels);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // Symbolic links are followed; a directory counts as no database file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::shared_ptr<Backend> openSqlite(const std::string& path, const std::string& dbname,
                                    bool readOnly) {
  // Asked before opening, so that a missing file is reported as such and not as a general failure
  // to open.
  if (!fileExists(path)) {
    throw DatabaseNotFound("database file '" + printable(path) +
                           "' does not exist; create it with 'conddb create'");
  }
  // Without SQLITE_OPEN_CREATE, SQLite does not make an empty file at a mistyped path.
  auto backend = std::make_shared<SqliteBackend>(
      path, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  backend->attach(dbname);
  return backend;
}

std::shared_ptr<Backend> createSqlite(const std::string& path, const std::string& dbname) {
  // The file may exist already, in which case create() adds a database of another name to it.
  auto backend = std::make_shared<SqliteBackend>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  backend->create(dbname);
  return backend;
}

}  // namespace cool::detail
