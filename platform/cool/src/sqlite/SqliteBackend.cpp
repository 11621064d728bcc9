// The SQLite backend: one database file may hold several named conditions databases. The schema
// is described in docs/database-schema.md.
#include "SqliteBackend.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "../BackendRows.h"
#include "../Path.h"
#include "Sqlite.h"
#include "cool/Exception.h"
#include "timestamp/Utc.h"

namespace cool::detail {

namespace {

using sqlite::Connection;
using sqlite::OpenMode;
using sqlite::Statement;
using sqlite::StatementRows;
using sqlite::Transaction;
using sqlite::Use;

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

// The queries below select the columns BackendRows.h lays out, in its order.

// A node with its payload fields (columns::Node).
const char* const kFindNode =
    "SELECT n.node_id, n.path, n.is_folder, n.description, n.versioning, f.name, f.type_id"
    " FROM cool_nodes n LEFT JOIN cool_fields f ON f.node_id = n.node_id"
    " WHERE n.db_id = ?1 AND n.path = ?2 ORDER BY f.position";

// Every node with, for a folder, its first object in the order of a browse over the whole key
// range, channel before since, with that object's values (columns::ValueWalk); the rest of a
// listing, after a path, for a listing read on in a walk of its own. The first object comes from
// the covering index, one seek per folder (and per folder set, which holds none: testing
// is_folder on every row costs more than their seeks); the folders' fields are read apart, once
// per backend (SqliteBackend::readNewFields), and not joined again at each walk.
#define WALK(from, order)                                                            \
  "SELECT n.node_id, n.path, n.is_folder, n.description, n.versioning, o.object_id," \
  " o.channel, o.since, o.until, o.inserted, v.position, v.value"                    \
  " FROM cool_nodes n"                                                               \
  " LEFT JOIN cool_objects o ON o.object_id = (SELECT object_id"                     \
  "   FROM cool_objects WHERE node_id = n.node_id ORDER BY channel, since LIMIT 1)"  \
  " LEFT JOIN cool_values v ON v.object_id = o.object_id"                            \
  " WHERE n.db_id = ?1" from " ORDER BY n.path " order
const char* const kWalk[2][2] = {
    {WALK("", "DESC"), WALK("", "ASC")},
    {WALK(" AND n.path < ?2", "DESC"), WALK(" AND n.path > ?2", "ASC")}};

// The objects of a browse, one row per (object, value), grouped by object (columns::Object).
#define BROWSE(order)                                                                        \
  "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.position, v.value"         \
  " FROM cool_objects o LEFT JOIN cool_values v ON v.object_id = o.object_id"                \
  " WHERE o.node_id = ?1 AND o.channel BETWEEN ?2 AND ?3 AND o.since <= ?5 AND o.until > ?4" \
  " ORDER BY " order ", v.position"
// One channel of a single-version folder: its objects never overlap, so none starts before the
// last one starting at or before ?4, which the index finds at once.
#define BROWSE_ONE                                                                          \
  "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.position, v.value"        \
  " FROM cool_objects o LEFT JOIN cool_values v ON v.object_id = o.object_id"               \
  " WHERE o.node_id = ?1 AND o.channel = ?2 AND ?3 = ?3 AND o.since <= ?5 AND o.until > ?4" \
  " AND o.since >= COALESCE((SELECT max(p.since) FROM cool_objects p"                       \
  " WHERE p.node_id = ?1 AND p.channel = ?2 AND p.since <= ?4), ?4)"                        \
  " ORDER BY o.since, v.position"
const char* const kBrowse[3] = {BROWSE("o.channel, o.since"), BROWSE("o.since, o.channel"),
                                BROWSE_ONE};

// The latest object of one channel (columns::Object), and the channels a folder holds from a
// first one on, both by seeks in the objects' index: their cost does not grow with the history.
const char* const kLatestOf =
    "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.position, v.value"
    " FROM cool_objects o LEFT JOIN cool_values v ON v.object_id = o.object_id"
    " WHERE o.object_id = (SELECT object_id FROM cool_objects"
    "   WHERE node_id = ?1 AND channel = ?2 ORDER BY since DESC LIMIT 1)"
    " ORDER BY v.position";
// The same for the first channel from ?2 on that the folder holds, with the next one after it
// (column 7, NULL after the last): one query per channel held, the common single one included.
const char* const kLatestFrom =
    "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.position, v.value,"
    " (SELECT min(channel) FROM cool_objects WHERE node_id = ?1 AND channel > o.channel)"
    " FROM cool_objects o LEFT JOIN cool_values v ON v.object_id = o.object_id"
    " WHERE o.object_id = (SELECT object_id FROM cool_objects WHERE node_id = ?1 AND channel ="
    "   (SELECT min(channel) FROM cool_objects WHERE node_id = ?1 AND channel >= ?2)"
    "   ORDER BY since DESC LIMIT 1)"
    " ORDER BY v.position";

const char* const kListPaths[2] = {
    "SELECT path FROM cool_nodes WHERE db_id = ?1 ORDER BY path DESC",
    "SELECT path FROM cool_nodes WHERE db_id = ?1 ORDER BY path"};

// The device and inode of a file, to tell when the path names another file than the one open.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> fileId(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

class SqliteBackend;

// Reads one browse, on a statement of the backend's idle ones, given back when read to its end.
class SqliteCursor : public ObjectCursor {
 public:
  SqliteCursor(std::shared_ptr<SqliteBackend> backend, std::unique_ptr<Statement> stmt,
               std::size_t order, std::shared_ptr<const FolderSpecification> spec);
  ~SqliteCursor() override;
  SqliteCursor(const SqliteCursor&) = delete;
  SqliteCursor& operator=(const SqliteCursor&) = delete;

  bool next(ObjectRow& row) override {
    if (!rows_) return false;
    const bool got = RowReader::object(*rows_, spec_->payloadSpecification(), row);
    if (!rows_->valid()) finish();
    return got;
  }

 private:
  void finish();

  std::shared_ptr<SqliteBackend> backend_;
  std::unique_ptr<Statement> stmt_;
  std::optional<StatementRows> rows_;  // on stmt_, until it is given back
  std::size_t order_;                  // index into kBrowse
  std::shared_ptr<const FolderSpecification> spec_;
};

class SqliteBackend : public Backend, public std::enable_shared_from_this<SqliteBackend> {
 public:
  SqliteBackend(const std::string& file, OpenMode mode, const Settings& settings)
      : conn_(file, mode, settings.busyTimeout), openedReadOnly_(mode == OpenMode::readOnly) {
    conn_.exec("PRAGMA foreign_keys = ON");
    conn_.exec("PRAGMA synchronous = FULL");
  }

  // Opens an existing conditions database by name.
  void attach(const std::string& dbname) {
    checkSchema();
    Use q(conn_.cached("SELECT db_id FROM cool_databases WHERE name = ?1"));
    q->bind(1, dbname);
    if (!q->step()) {
      throw DatabaseNotFound("database file '" + printable(conn_.file()) +
                             "' holds no database named '" + printable(dbname) +
                             "'; create it with 'conddb create'");
    }
    dbId_ = q->integer(0);
    remember();
  }

  // Makes the schema and the named database with its root, inside the caller's write
  // transaction.
  void create(const std::string& dbname) {
    for (const char* sql : kSchema) conn_.exec(sql);
    {
      Use v(conn_.cached("INSERT OR IGNORE INTO cool_schema(key, value) VALUES ('version', ?1)"));
      v->bind(1, std::to_string(kSchemaVersion)).step();
    }
    checkSchema();
    {
      Use q(conn_.cached("SELECT 1 FROM cool_databases WHERE name = ?1"));
      q->bind(1, dbname);
      if (q->step()) {
        throw DatabaseExists("database file '" + printable(conn_.file()) +
                             "' already holds a database named '" + printable(dbname) + "'");
      }
    }
    {
      Use q(conn_.cached("INSERT INTO cool_databases(name, created) VALUES (?1, ?2)"));
      q->bind(1, dbname).bind(2, timestamp::utcNow(timestamp::Precision::Microseconds)).step();
    }
    dbId_ = conn_.lastInsertId();
    insertNode("/", std::nullopt, false, "", nullptr);
    remember();
  }

  std::unique_ptr<ReadSnapshot> readSnapshot() override;

  std::optional<NodeRow> findNode(const std::string& path) override {
    Statement& q = conn_.cached(kFindNode);
    StatementRows rows(q);
    q.bind(1, dbId_).bind(2, path);
    return reader_.node(rows);
  }

  std::unique_ptr<ObjectCursor> browse(const NodeRow& folder, ValidityKey since, ValidityKey until,
                                       const ChannelSelection& channels) override {
    const std::size_t order = browseOrder(channels);
    auto& idle = idleBrowse_[order];
    std::unique_ptr<Statement> stmt;
    if (!idle.empty()) {
      stmt = std::move(idle.back());
      idle.pop_back();
    } else {
      stmt = std::make_unique<Statement>(conn_, kBrowse[order]);
    }
    stmt->bind(1, folder.id).bind(2, std::int64_t{channels.firstChannel()});
    stmt->bind(3, std::int64_t{channels.lastChannel()}).bind(4, since).bind(5, until);
    return std::make_unique<SqliteCursor>(shared_from_this(), std::move(stmt), order, folder.spec);
  }

  // Read whole at once (one object per channel): no statement stays open for the cursor. One
  // query per channel held (a single statement for every channel would sort them in a
  // temporary table, which costs more). Several channels are not read in one transaction: each
  // is its latest object when read, which is all the object topics need.
  std::unique_ptr<ObjectCursor> latest(const NodeRow& folder,
                                       const ChannelSelection& channels) override {
    const std::int64_t first = channels.firstChannel(), last = channels.lastChannel();
    const RecordSpecification& fields = folder.spec->payloadSpecification();
    std::vector<ObjectRow> out;
    if (first == last) {
      Statement& q = conn_.cached(kLatestOf);
      StatementRows rows(q);
      q.bind(1, folder.id).bind(2, first);
      if (ObjectRow row; RowReader::object(rows, fields, row)) out.push_back(std::move(row));
    } else {
      for (std::int64_t from = first;;) {
        Statement& q = conn_.cached(kLatestFrom);
        StatementRows rows(q);
        q.bind(1, folder.id).bind(2, from);
        if (!rows.valid()) break;
        const bool more = !q.isNull(7);
        const std::int64_t next = more ? q.integer(7) : 0;
        ObjectRow row;
        if (!RowReader::object(rows, fields, row) || row.channel > last) break;
        out.push_back(std::move(row));
        if (!more || next > last) break;
        from = next;
      }
      if (channels.order() == ChannelSelection::sinceBeforeChannel) {
        std::stable_sort(out.begin(), out.end(),
                         [](const ObjectRow& a, const ObjectRow& b) { return a.since < b.since; });
      }
    }
    return std::make_unique<HeldObjects>(std::move(out));
  }

  std::unique_ptr<WriteTransaction> beginWrite() override;

  std::string readOnlyReason() override {
    if (!conn_.readOnly() || openedReadOnly_) return "";
    const std::string why = sqlite::unwritableReason(conn_.file());
    return "database file '" + printable(conn_.file()) + "' cannot be written by this process (" +
           (why.empty() ? "its permissions, or a read-only file system" : why) + ")";
  }

  // Another connection's commit changes the file's data version: only then are the rows made
  // since the last look read, by rowid (writers take turns and rowids only grow, as neither
  // nodes nor objects are ever removed). The rows this connection wrote come back too.
  ChangeSet changes() override {
    ChangeSet out;
    if (dataVersion() == follow_.dataVersion) return out;
    Transaction t(conn_, Transaction::read);
    follow_.dataVersion = dataVersion();
    const Follow now = highest();
    {
      Use q(
          conn_.cached("SELECT path FROM cool_nodes WHERE node_id > ?1 AND node_id <= ?2"
                       " AND db_id = ?3 ORDER BY node_id"));
      q->bind(1, follow_.node).bind(2, now.node).bind(3, dbId_);
      while (q->step()) out.nodes.push_back(q->text(0));
    }
    {
      Use q(conn_.cached(
          "SELECT DISTINCT n.path FROM cool_objects o JOIN cool_nodes n ON n.node_id = o.node_id"
          " WHERE o.object_id > ?1 AND o.object_id <= ?2 AND n.db_id = ?3"));
      q->bind(1, follow_.object).bind(2, now.object).bind(3, dbId_);
      while (q->step()) out.folders.push_back(q->text(0));
    }
    follow_.node = now.node;
    follow_.object = now.object;
    return out;
  }

  // A browse statement given back by its cursor, reset (which ends its read).
  void returnBrowse(std::size_t order, std::unique_ptr<Statement> s) {
    s->reset();
    idleBrowse_[order].push_back(std::move(s));
  }

  // Refuses to write when the path now names another file than the one opened, or none: the
  // file was deleted or replaced under this process, and node ids would point anywhere.
  void checkSameFile() {
    if (fileId(conn_.file()) != file_) {
      throw StorageUnavailable("database file '" + printable(conn_.file()) +
                               "' was deleted or replaced since it was opened; nothing was "
                               "written. Put the file back, or restart to open the new one");
    }
  }

  std::int64_t insertNode(const std::string& path, std::optional<std::int64_t> parent,
                          bool isFolder, const std::string& description,
                          const FolderSpecification* spec) {
    {
      Use q(conn_.cached(
          "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning,"
          " created) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
      q->bind(1, dbId_).bind(2, path);
      if (parent) q->bind(3, *parent);
      q->bind(4, std::int64_t{isFolder ? 1 : 0}).bind(5, description);
      if (spec != nullptr) q->bind(6, std::int64_t{spec->versioningMode()});
      q->bind(7, timestamp::utcNow(timestamp::Precision::Microseconds)).step();
    }
    const std::int64_t id = conn_.lastInsertId();
    if (spec != nullptr) {
      const RecordSpecification& fields = spec->payloadSpecification();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        Use f(conn_.cached(
            "INSERT INTO cool_fields(node_id, position, name, type_id) VALUES (?1, ?2, ?3, ?4)"));
        f->bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, fields[i].name);
        f->bind(4, std::int64_t{fields[i].type}).step();
      }
    }
    return id;
  }

  // A walk of the database as the current read transaction sees it, after a path or whole.
  std::unique_ptr<WalkCursor> walk(bool ascending, const std::string* after) {
    readNewFields();
    Statement& q = conn_.cached(kWalk[after != nullptr ? 1 : 0][ascending ? 1 : 0]);
    auto rows = std::make_unique<StatementRows>(q);
    q.bind(1, dbId_);
    if (after != nullptr) q.bind(2, *after);
    return std::make_unique<RowsWalk>(reader_, std::move(rows), &fields_);
  }

  Connection& conn() { return conn_; }
  std::int64_t dbId() const { return dbId_; }

 private:
  void checkSchema() {
    Use q(conn_.cached(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'cool_schema'"));
    if (!q->step() || q->integer(0) == 0) {
      throw DatabaseNotFound("file '" + printable(conn_.file()) +
                             "' is not a conditions database (it has no cool_schema table)");
    }
    q->reset();
    Use v(conn_.cached("SELECT value FROM cool_schema WHERE key = 'version'"));
    checkSchemaVersion(v->step() ? std::optional(v->text(0)) : std::nullopt,
                       "database file '" + printable(conn_.file()) + "'");
  }

  // Adds the fields of the nodes made since the last walk to fields_, as the current read
  // transaction sees them, so that the walk that follows finds every node it reaches there. Node
  // ids only grow in commit order and nodes are never altered or removed: the nodes to read are
  // those above the highest id read, the fields of every database of the file in one scan of
  // their table in id order (no seek per folder). A folder without fields has no field rows:
  // only the ids that fall between two nodes with fields are looked up in the node table.
  void readNewFields() {
    std::int64_t top = 0;
    {
      Use n(conn_.cached("SELECT max(node_id) FROM cool_nodes"));
      if (n->step() && !n->isNull(0)) top = n->integer(0);
    }
    std::int64_t read = fields_.highest();
    if (top <= read) return;
    Use q(conn_.cached(
        "SELECT node_id, name, type_id FROM cool_fields WHERE node_id > ?1 AND node_id <= ?2"
        " ORDER BY node_id, position"));
    q->bind(1, read).bind(2, top);
    bool on = q->step();
    for (std::int64_t next = on ? q->integer(0) : 0; on;) {
      const std::int64_t id = next;
      if (id > read + 1) readFoldersWithoutFields(read, id);
      fields_.startFolder(id);
      do {
        fields_.addField(q->view(1), q->integer(2));
        on = q->step();
      } while (on && (next = q->integer(0)) == id);
      fields_.endFolder();
      read = id;
    }
    if (top > read) readFoldersWithoutFields(read, top + 1);
    fields_.readTo(top);
  }

  // Adds this database's folders with ids between after and before, none of which has fields.
  // The rows come from the ids' range, not from the database's index (+db_id): the range holds
  // only the nodes asked about.
  void readFoldersWithoutFields(std::int64_t after, std::int64_t before) {
    Use q(conn_.cached(
        "SELECT node_id FROM cool_nodes WHERE node_id > ?1 AND node_id < ?2 AND +db_id = ?3"
        " AND is_folder = 1 ORDER BY node_id"));
    q->bind(1, after).bind(2, before).bind(3, dbId_);
    while (q->step()) {
      fields_.startFolder(q->integer(0));
      fields_.endFolder();
    }
  }

  void remember() {
    const auto id = fileId(conn_.file());
    if (!id) throw DatabaseNotFound("database file '" + printable(conn_.file()) + "' is gone");
    file_ = *id;
    follow_ = highest();
    follow_.dataVersion = dataVersion();
  }

  // Where changes() last looked: the file's data version and the highest rowids read.
  struct Follow {
    std::int64_t dataVersion = -1, node = 0, object = 0;
  };
  std::int64_t dataVersion() {
    Use v(conn_.cached("PRAGMA data_version"));
    return v->step() ? v->integer(0) : -1;
  }
  Follow highest() {
    Follow f;
    Use n(conn_.cached("SELECT max(node_id) FROM cool_nodes"));
    if (n->step() && !n->isNull(0)) f.node = n->integer(0);
    Use o(conn_.cached("SELECT max(object_id) FROM cool_objects"));
    if (o->step() && !o->isNull(0)) f.object = o->integer(0);
    return f;
  }

  Connection conn_;
  bool openedReadOnly_ = false;
  std::int64_t dbId_ = 0;
  std::optional<FileId> file_;  // the file opened
  Follow follow_;
  RowReader reader_;
  FieldRuns fields_;  // every folder's fields up to the highest node id the walks have read
  std::array<std::vector<std::unique_ptr<Statement>>, 3> idleBrowse_;  // prepared, by query
};

SqliteCursor::SqliteCursor(std::shared_ptr<SqliteBackend> backend, std::unique_ptr<Statement> stmt,
                           std::size_t order, std::shared_ptr<const FolderSpecification> spec)
    : backend_(std::move(backend)),
      stmt_(std::move(stmt)),
      rows_(std::in_place, *stmt_),
      order_(order),
      spec_(std::move(spec)) {}

SqliteCursor::~SqliteCursor() {
  finish();
}

void SqliteCursor::finish() {
  rows_.reset();
  if (stmt_) backend_->returnBrowse(order_, std::move(stmt_));
}

// One read transaction: the listing and its walk read one state.
class SqliteSnapshot : public ReadSnapshot {
 public:
  explicit SqliteSnapshot(std::shared_ptr<SqliteBackend> backend)
      : backend_(std::move(backend)), t_(backend_->conn(), Transaction::read) {}

  NodeList listPaths(bool ascending) override {
    NodeList paths;
    {
      // Room for every path at once: a large listing is never copied while it grows.
      Use size(backend_->conn().cached(
          "SELECT count(*), total(length(CAST(path AS BLOB))) FROM cool_nodes WHERE db_id = ?1"));
      size->bind(1, backend_->dbId());
      if (size->step()) {
        paths.reserve(static_cast<std::size_t>(size->integer(0)),
                      static_cast<std::size_t>(size->real(1)));
      }
    }
    Use q(backend_->conn().cached(kListPaths[ascending ? 1 : 0]));
    q->bind(1, backend_->dbId());
    while (q->step()) paths.push_back(q->view(0));
    return paths;
  }

  std::unique_ptr<WalkCursor> walk(bool ascending, const std::string* after) override {
    return backend_->walk(ascending, after);
  }

  // The connection is inside this snapshot's transaction: its browse reads the snapshot.
  std::unique_ptr<ObjectCursor> browse(const NodeRow& folder, ValidityKey since, ValidityKey until,
                                       const ChannelSelection& channels) override {
    return backend_->browse(folder, since, until, channels);
  }

 private:
  std::shared_ptr<SqliteBackend> backend_;
  Transaction t_;  // only reads: ending it by rollback or commit is the same
};

std::unique_ptr<ReadSnapshot> SqliteBackend::readSnapshot() {
  return std::make_unique<SqliteSnapshot>(shared_from_this());
}

class SqliteWrite : public WriteTransaction {
 public:
  explicit SqliteWrite(SqliteBackend& backend)
      : backend_(backend), t_(backend.conn(), Transaction::write) {}

  std::optional<NodeRow> findNode(const std::string& path) override {
    return backend_.findNode(path);
  }

  std::int64_t insertNode(const std::string& path, std::optional<std::int64_t> parentId,
                          bool isFolder, const std::string& description,
                          const FolderSpecification* spec) override {
    // The write lock is held since BEGIN IMMEDIATE: nobody can have taken the path meanwhile.
    return backend_.insertNode(path, parentId, isFolder, description, spec);
  }

  std::optional<Latest> latestObject(std::int64_t folderId, ChannelId channel) override {
    Use q(
        backend_.conn().cached("SELECT object_id, since, until FROM cool_objects"
                               " WHERE node_id = ?1 AND channel = ?2 ORDER BY since DESC LIMIT 1"));
    q->bind(1, folderId).bind(2, std::int64_t{channel});
    if (!q->step()) return std::nullopt;
    return Latest{q->integer(0), q->integer(1), q->integer(2)};
  }

  void setUntil(std::int64_t objectId, ValidityKey until) override {
    Use q(backend_.conn().cached("UPDATE cool_objects SET until = ?1 WHERE object_id = ?2"));
    q->bind(1, until).bind(2, objectId).step();
  }

  void insertObject(std::int64_t folderId, ChannelId channel, ValidityKey since, ValidityKey until,
                    const std::string& insertionTime,
                    const std::vector<Record::Value>& values) override {
    Connection& c = backend_.conn();
    {
      Use q(
          c.cached("INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
                   " VALUES (?1, ?2, ?3, ?4, ?5)"));
      q->bind(1, folderId).bind(2, std::int64_t{channel}).bind(3, since).bind(4, until);
      q->bind(5, insertionTime).step();
    }
    const std::int64_t objectId = c.lastInsertId();
    for (std::size_t i = 0; i < values.size(); ++i) {
      Use v(c.cached("INSERT INTO cool_values(object_id, position, value) VALUES (?1, ?2, ?3)"));
      v->bind(1, objectId).bind(2, static_cast<std::int64_t>(i)).bindValue(3, values[i]).step();
    }
  }

  void commit() override { t_.commit(); }

  void savepoint() override { run("SAVEPOINT cool_step"); }
  void releaseSavepoint() override { run("RELEASE cool_step"); }
  void rollbackToSavepoint() override {
    run("ROLLBACK TO cool_step");  // keeps the savepoint open: the RELEASE closes it
    run("RELEASE cool_step");
  }

 private:
  void run(const char* sql) {
    Use q(backend_.conn().cached(sql));
    q->step();
  }

  SqliteBackend& backend_;
  Transaction t_;
};

std::unique_ptr<WriteTransaction> SqliteBackend::beginWrite() {
  checkSameFile();
  return std::make_unique<SqliteWrite>(*this);
}

// The keys the SQLite backend takes; anything else is refused so a typo cannot go unnoticed.
void checkKeys(const ConnectionString& cs) {
  // The host part is never echoed: it is where a password would hide (user:secret@host).
  if (!cs.host.empty()) {
    throw InvalidConnectionString(
        "invalid connection string: sqlite takes no host (nothing between '://' and the first "
        "';'); write sqlite://;schema=<file>;dbname=<NAME>");
  }
  for (const auto& [key, value] : cs.keys) {
    if (key != "schema" && key != "dbname") {
      throw InvalidConnectionString("invalid connection string: unknown " + describeKey(key) +
                                    " (sqlite takes schema and dbname)");
    }
  }
}

std::shared_ptr<Backend> open(const ConnectionString& cs, const Settings& settings, bool readOnly) {
  checkKeys(cs);
  const std::string& file = cs.required("schema");
  if (!fileId(file)) {
    throw DatabaseNotFound("database file '" + printable(file) +
                           "' does not exist; create it with 'conddb create'");
  }
  auto backend = std::make_shared<SqliteBackend>(
      file, readOnly ? OpenMode::readOnly : OpenMode::readWrite, settings);
  backend->attach(cs.required("dbname"));
  return backend;
}

Created create(const ConnectionString& cs, const Settings& settings) {
  checkKeys(cs);
  auto backend = std::make_shared<SqliteBackend>(cs.required("schema"), OpenMode::create, settings);
  backend->conn().exec("PRAGMA journal_mode = WAL");
  auto tx = std::make_unique<SqliteWrite>(*backend);
  backend->create(cs.required("dbname"));
  return Created{std::move(backend), std::move(tx)};
}

}  // namespace

const BackendKind sqliteBackend{"sqlite", "sqlite://;schema=<file>;dbname=<NAME>", &open, &create};

}  // namespace cool::detail
