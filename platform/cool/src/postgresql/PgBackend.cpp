// The PostgreSQL backend: one PostgreSQL schema may hold several named conditions databases. The
// schema is described in docs/database-schema.md. Texts the layer takes unchecked (payload
// texts, descriptions, field names) are stored as BYTEA, so every byte survives whatever the
// database's encoding; paths are TEXT COLLATE "C", so listings come in byte order whatever
// the database's collation.
#include "PgBackend.h"

#include <deque>
#include <map>

#include "../BackendRows.h"
#include "../Path.h"
#include "Pg.h"
#include "PgLease.h"
#include "PgRows.h"
#include "PgTarget.h"
#include "cool/Exception.h"
#include "timestamp/Utc.h"

namespace cool::detail {

namespace {

using pg::Connection;
using pg::ConnectionLost;
using pg::Params;
using pg::Result;
using pg::RowStream;
using pg::Transaction;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS cool_schema(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS cool_databases("
    " db_id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " created TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS cool_nodes("
    " node_id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " db_id BIGINT NOT NULL REFERENCES cool_databases(db_id),"
    " path TEXT COLLATE \"C\" NOT NULL,"
    " parent_id BIGINT REFERENCES cool_nodes(node_id),"
    " is_folder BOOLEAN NOT NULL,"
    " description BYTEA NOT NULL,"
    " versioning INTEGER,"
    " created TEXT NOT NULL,"
    " UNIQUE (db_id, path))",
    "CREATE TABLE IF NOT EXISTS cool_fields("
    " node_id BIGINT NOT NULL REFERENCES cool_nodes(node_id),"
    " position INTEGER NOT NULL,"
    " name BYTEA NOT NULL,"
    " type_id INTEGER NOT NULL,"
    " PRIMARY KEY (node_id, position),"
    " UNIQUE (node_id, name))",
    "CREATE TABLE IF NOT EXISTS cool_objects("
    " object_id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " node_id BIGINT NOT NULL REFERENCES cool_nodes(node_id),"
    " channel BIGINT NOT NULL CHECK (channel BETWEEN 0 AND 4294967295),"
    " since BIGINT NOT NULL,"
    " until BIGINT NOT NULL,"
    " inserted TEXT NOT NULL,"
    " CHECK (since < until))",
    // Single-version folders never hold two objects with one since in a channel.
    "CREATE UNIQUE INDEX IF NOT EXISTS cool_objects_by_folder"
    " ON cool_objects(node_id, channel, since)",
    "CREATE TABLE IF NOT EXISTS cool_values("
    " object_id BIGINT NOT NULL REFERENCES cool_objects(object_id),"
    " position INTEGER NOT NULL,"
    " int_value BIGINT,"
    " real_value DOUBLE PRECISION,"
    " text_value BYTEA,"
    " PRIMARY KEY (object_id, position),"
    " CHECK (num_nonnulls(int_value, real_value, text_value) <= 1))",
};

// Change notices: each node or object inserted tells the sessions that LISTEN on the schema's
// channel ("cool_" and the md5 of the schema's name, as a channel name is at most 63 bytes)
// which node it was: "n<node id>" for a node, "o<node id>" for an object of that folder. A
// transaction's notices reach the listeners when it commits, once per distinct text.
const char* const kNotices[] = {
    "CREATE OR REPLACE FUNCTION cool_notify_change() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN PERFORM pg_notify('cool_' || md5(TG_TABLE_SCHEMA), TG_ARGV[0] || NEW.node_id);"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE TRIGGER cool_nodes_notify AFTER INSERT ON cool_nodes FOR EACH ROW"
    " EXECUTE FUNCTION cool_notify_change('n')",
    "CREATE OR REPLACE TRIGGER cool_objects_notify AFTER INSERT ON cool_objects FOR EACH ROW"
    " EXECUTE FUNCTION cool_notify_change('o')",
};

// Whether the schema has both notice triggers, whether the server is a standby, the channel
// name, and where the server's log is now (on a standby: how far it has replayed).
const char* const kFollowState =
    "SELECT pg_is_in_recovery(), (SELECT count(*) FROM pg_catalog.pg_trigger t"
    "   JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid"
    "   JOIN pg_catalog.pg_namespace s ON s.oid = c.relnamespace"
    "   WHERE s.nspname = $1 AND t.tgname IN ('cool_nodes_notify', 'cool_objects_notify')) = 2,"
    " 'cool_' || md5($1), "
    "(CASE WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn() ELSE pg_current_wal_lsn() END)"
    "::text";
const char* const kLogPosition =
    "SELECT (CASE WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn()"
    " ELSE pg_current_wal_lsn() END)::text";
const char* const kPathsOf =
    "SELECT path FROM cool_nodes WHERE db_id = $1 AND node_id = ANY($2::int8[]) ORDER BY node_id";
// The queries below select the columns BackendRows.h lays out, in its order; a payload value is
// four columns, as pg::RowStream reads it: int_value, real_value, text_value when short, and the
// text's length when long (NULL otherwise: every column sent costs the server a call per row).

// Texts longer than this come in a query of their own, so that a batch of rows stays small.
#define INLINE_TEXT "65536"

// A node with its payload fields (columns::Node).
const char* const kFindNode =
    "SELECT n.node_id, n.path, n.is_folder, n.description, n.versioning, f.name, f.type_id"
    " FROM cool_nodes n LEFT JOIN cool_fields f ON f.node_id = n.node_id"
    " WHERE n.db_id = $1 AND n.path = $2 ORDER BY f.position";

// Every node with, for a folder, its fields and its first object in the order of a browse over
// the whole key range, channel before since, with that object's value at each field
// (columns::Walk); the rest of a listing, after a path, for a listing read on in a walk of its
// own. The object, and the fields with their values, are joined per node in a LATERAL each, so
// the rows come in the path index's order as they are read (no sort, no cache of lookups that
// never repeat), and each node's specification is read as the walk reaches it; a node's rows
// are adjacent, its fields in any order. A folder set holds neither objects nor fields: its
// look-ups find nothing, which costs less than a test on every node's row.
#define WALK(from, order)                                                                    \
  "SELECT n.node_id, n.path, n.is_folder, n.description, n.versioning, fv.name, fv.type_id," \
  " fv.position, o.object_id, o.channel, o.since, o.until, o.inserted, fv.value_position,"   \
  " fv.int_value, fv.real_value,"                                                            \
  " CASE WHEN octet_length(fv.text_value) <= " INLINE_TEXT                                   \
  " THEN fv.text_value END,"                                                                 \
  " CASE WHEN octet_length(fv.text_value) > " INLINE_TEXT                                    \
  " THEN octet_length(fv.text_value)"                                                        \
  " END FROM cool_nodes n LEFT JOIN LATERAL (SELECT object_id, channel, since, until,"       \
  "   inserted FROM cool_objects WHERE node_id = n.node_id"                                  \
  "   ORDER BY channel, since LIMIT 1) o ON true"                                            \
  " LEFT JOIN LATERAL (SELECT f.name, f.type_id, f.position, v.position AS value_position,"  \
  "   v.int_value, v.real_value, v.text_value FROM cool_fields f"                            \
  "   LEFT JOIN cool_values v ON v.object_id = o.object_id AND v.position = f.position"      \
  "   WHERE f.node_id = n.node_id) fv ON true"                                               \
  " WHERE n.db_id = $1" from " ORDER BY n.path " order
const char* const kWalk[2][2] = {
    {WALK("", "DESC"), WALK("", "ASC")},
    {WALK(" AND n.path < $2", "DESC"), WALK(" AND n.path > $2", "ASC")}};

// The objects of a browse, one row per (object, value), grouped by object (columns::Object).
#define BROWSE(order)                                                                        \
  "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.position, v.int_value,"    \
  " v.real_value, CASE WHEN octet_length(v.text_value) <= " INLINE_TEXT                      \
  " THEN v.text_value END, CASE WHEN octet_length(v.text_value) > " INLINE_TEXT              \
  " THEN octet_length(v.text_value) END"                                                     \
  " FROM cool_objects o LEFT JOIN cool_values v ON v.object_id = o.object_id"                \
  " WHERE o.node_id = $1 AND o.channel BETWEEN $2 AND $3 AND o.since <= $5 AND o.until > $4" \
  " ORDER BY " order ", v.position"
// One channel of a single-version folder: its objects never overlap, so none starts before the
// last one starting at or before $4, which the index finds at once.
#define BROWSE_ONE                                                                          \
  "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.position, v.int_value,"   \
  " v.real_value, CASE WHEN octet_length(v.text_value) <= " INLINE_TEXT                     \
  " THEN v.text_value END, CASE WHEN octet_length(v.text_value) > " INLINE_TEXT             \
  " THEN octet_length(v.text_value) END"                                                    \
  " FROM cool_objects o LEFT JOIN cool_values v ON v.object_id = o.object_id"               \
  " WHERE o.node_id = $1 AND o.channel = $2 AND $3 = $3 AND o.since <= $5 AND o.until > $4" \
  " AND o.since >= COALESCE((SELECT max(p.since) FROM cool_objects p"                       \
  " WHERE p.node_id = $1 AND p.channel = $2 AND p.since <= $4), $4)"                        \
  " ORDER BY o.since, v.position"
const char* const kBrowse[3] = {BROWSE("o.channel, o.since"), BROWSE("o.since, o.channel"),
                                BROWSE_ONE};

// Each channel's latest object (columns::Object): the channels a folder holds found one seek at a
// time from the first of the selection, and in each the greatest since, so that the cost does not
// grow with the folder's history.
#define LATEST(order)                                                                            \
  "WITH RECURSIVE ch(c) AS ("                                                                    \
  " SELECT (SELECT min(channel) FROM cool_objects WHERE node_id = $1 AND channel >= $2)"         \
  " UNION ALL SELECT (SELECT min(channel) FROM cool_objects WHERE node_id = $1 AND channel > c)" \
  " FROM ch WHERE c < $3)"                                                                       \
  " SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.position, v.int_value,"       \
  " v.real_value, CASE WHEN octet_length(v.text_value) <= " INLINE_TEXT                          \
  " THEN v.text_value END, CASE WHEN octet_length(v.text_value) > " INLINE_TEXT                  \
  " THEN octet_length(v.text_value) END"                                                         \
  " FROM ch JOIN cool_objects o ON o.object_id = (SELECT object_id FROM cool_objects"            \
  "   WHERE node_id = $1 AND channel = ch.c ORDER BY since DESC LIMIT 1)"                        \
  " LEFT JOIN cool_values v ON v.object_id = o.object_id"                                        \
  " WHERE ch.c <= $3 ORDER BY " order ", v.position"
const char* const kLatest[2] = {LATEST("o.channel"), LATEST("o.since, o.channel")};

const char* const kListPaths[2] = {
    "SELECT path FROM cool_nodes WHERE db_id = $1 ORDER BY path DESC",
    "SELECT path FROM cool_nodes WHERE db_id = $1 ORDER BY path"};

const char* const kSnapshotBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

const char* const kLockFolder = "SELECT 1 FROM cool_nodes WHERE node_id = $1 FOR NO KEY UPDATE";
const char* const kLatestObject =
    "SELECT object_id, since, until FROM cool_objects WHERE node_id = $1 AND channel = $2"
    " ORDER BY since DESC LIMIT 1";

// An object and its values in one statement, for a payload of count values: parameters 1-5 the
// object's columns, then an integer, a real and a text for each value, in field order.
std::string objectInsertSql(std::size_t count) {
  std::string sql =
      "INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
      " VALUES ($1, $2, $3, $4, $5) RETURNING object_id";
  if (count == 0) return sql;
  sql = "WITH o AS (" + sql +
        ") INSERT INTO cool_values(object_id, position, int_value, real_value, text_value)"
        " SELECT o.object_id, v.position, v.i, v.r, v.t FROM o, (VALUES ";
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 3 * i;
    sql += (i == 0 ? "(" : ", (") + std::to_string(i) + ", $" + std::to_string(at) + ", $" +
           std::to_string(at + 1) + ", $" + std::to_string(at + 2) + ")";
  }
  return sql + ") v(position, i, r, t)";
}

class PgBackend;

Params browseParams(const NodeRow& folder, ValidityKey since, ValidityKey until,
                    const ChannelSelection& channels) {
  Params p;
  p.int8(folder.id).int8(channels.firstChannel()).int8(channels.lastChannel());
  p.int8(since).int8(until);
  return p;
}

// A browse outside a snapshot: its own read-only transaction, so that it reads one state, and
// a cursor. When the backend is needed for something else before the browse was read to its
// end, the rest is read at once and the transaction ended (settle).
class PlainBrowse : public ObjectCursor {
 public:
  PlainBrowse(std::shared_ptr<PgBackend> backend, const char* sql, const Params& params,
              std::shared_ptr<const FolderSpecification> spec);
  ~PlainBrowse() override;
  PlainBrowse(const PlainBrowse&) = delete;  // the backend knows it by its address
  PlainBrowse& operator=(const PlainBrowse&) = delete;
  bool next(ObjectRow& row) override;
  //! Reads the rest into memory and ends the transaction.
  void settle();

 private:
  void finish();
  std::shared_ptr<PgBackend> backend_;
  std::shared_ptr<const FolderSpecification> spec_;
  std::optional<Transaction> t_;
  std::optional<RowStream> q_;  // while the transaction is open
  std::deque<ObjectRow> rest_;  // read by settle
};

class PgBackend : public Backend, public std::enable_shared_from_this<PgBackend> {
 public:
  PgBackend(const pg::Target& target, const pg::SessionSettings& settings)
      : conn_(target, settings), schema_(settings.schema) {}

  //! With on, the handle listens to the change notices from its first look at them (then they
  //! wait in memory until changes() reads them). Before attach or create.
  void follow(bool on) { listen_ = on; }

  // Opens an existing conditions database by name.
  void attach(const std::string& dbname) {
    {
      Params p;
      p.text(schema_);
      if (conn_
              .run("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1", p,
                   "looking up the schema")
              .rows() == 0) {
        throw DatabaseNotFound(conn_.describeSchema() +
                               " does not exist; create the database with 'conddb create'");
      }
      if (conn_
              .run("SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = $1"
                   " AND tablename = 'cool_schema'",
                   p, "looking up the schema")
              .rows() == 0) {
        throw DatabaseNotFound(conn_.describeSchema() +
                               " is not a conditions database (it has no cool_schema table)");
      }
    }
    checkSchema();
    Params p;
    p.text(dbname);
    const Result r =
        conn_.run("SELECT db_id FROM cool_databases WHERE name = $1", p, "finding the database");
    if (r.rows() == 0) {
      throw DatabaseNotFound(conn_.describeSchema() + " holds no database named '" +
                             printable(dbname) + "'; create it with 'conddb create'");
    }
    dbId_ = r.integer(0, 0);
    findReadOnly();
    startFollowing();
  }

  // Makes the schema, its tables and the named database with its root, inside the caller's
  // write transaction.
  void create(const std::string& dbname) {
    Params key;
    key.text("cool_create:" + schema_);
    // Makers of one schema go one at a time: CREATE ... IF NOT EXISTS is not safe concurrently.
    conn_.run("SELECT pg_advisory_xact_lock(hashtext($1))", key, "waiting for another maker");
    conn_.exec("CREATE SCHEMA IF NOT EXISTS " + conn_.quoteIdentifier(schema_),
               "creating the schema");
    for (const char* sql : kSchema) conn_.exec(sql, "creating the tables");
    for (const char* sql : kNotices) conn_.exec(sql, "creating the change notices");
    {
      Params v;
      v.text(std::to_string(kSchemaVersion));
      conn_.run("INSERT INTO cool_schema(key, value) VALUES ('version', $1) ON CONFLICT DO NOTHING",
                v, "writing the schema version");
    }
    checkSchema();
    Params p;
    p.text(dbname).text(timestamp::utcNow(timestamp::Precision::Microseconds));
    const Result r = conn_.run(
        "INSERT INTO cool_databases(name, created) VALUES ($1, $2) ON CONFLICT DO NOTHING"
        " RETURNING db_id",
        p, "creating the database");
    if (r.rows() == 0) {
      throw DatabaseExists(conn_.describeSchema() + " already holds a database named '" +
                           printable(dbname) + "'");
    }
    dbId_ = r.integer(0, 0);
    insertNode("/", std::nullopt, false, "", nullptr);
  }

  std::unique_ptr<ReadSnapshot> readSnapshot() override;

  std::optional<NodeRow> findNode(const std::string& path) override {
    return reading([&] { return findNodeNow(path); });
  }

  std::unique_ptr<ObjectCursor> browse(const NodeRow& folder, ValidityKey since, ValidityKey until,
                                       const ChannelSelection& channels) override {
    const Params p = browseParams(folder, since, until, channels);
    return reading([&]() -> std::unique_ptr<ObjectCursor> {
      auto cursor = std::make_unique<PlainBrowse>(shared_from_this(),
                                                  kBrowse[browseOrder(channels)], p, folder.spec);
      return cursor;
    });
  }

  std::unique_ptr<ObjectCursor> latest(const NodeRow& folder,
                                       const ChannelSelection& channels) override {
    Params p;
    p.int8(folder.id).int8(channels.firstChannel()).int8(channels.lastChannel());
    return reading([&]() -> std::unique_ptr<ObjectCursor> {
      return std::make_unique<PlainBrowse>(
          shared_from_this(),
          kLatest[channels.order() == ChannelSelection::channelBeforeSince ? 0 : 1], p,
          folder.spec);
    });
  }

  std::unique_ptr<WriteTransaction> beginWrite() override;

  std::string readOnlyReason() override { return readOnlyReason_; }
  //! Set when no server of the host list took writes and a read-only one was taken.
  void noWritableServer() {
    readOnlyReason_ =
        "no server of the host list takes writes (target_session_attrs=read-write): " +
        conn_.describeSchema() + " is served for reads only";
  }

  ChangeSet changes() override {
    return reading([&] { return changesNow(); });
  }

  std::vector<std::string> upgrade() override {
    settle();
    if (follow_.listening || follow_.hasNotices) return {};
    Transaction t(conn_, "BEGIN");
    Params key;
    key.text("cool_create:" + schema_);
    conn_.run("SELECT pg_advisory_xact_lock(hashtext($1))", key, "waiting for another maker");
    for (const char* sql : kNotices) conn_.exec(sql, "creating the change notices");
    t.commit();
    return {"added the change notices (triggers cool_nodes_notify and cool_objects_notify) to " +
            conn_.describeSchema()};
  }

  // A node as the current transaction (or, outside one, the database) sees it.
  std::optional<NodeRow> findNodeNow(const std::string& path) {
    Params p;
    p.int8(dbId_).text(path);
    RowStream q(conn_, conn_.run(kFindNode, p, "finding a node"));
    return reader_.node(q);
  }

  std::int64_t insertNode(const std::string& path, std::optional<std::int64_t> parent,
                          bool isFolder, const std::string& description,
                          const FolderSpecification* spec) {
    Params p;
    p.int8(dbId_).text(path);
    if (parent) {
      p.int8(*parent);
    } else {
      p.null(Params::kInt8);
    }
    p.boolean(isFolder).bytea(description);
    if (spec != nullptr) {
      p.int4(spec->versioningMode());
    } else {
      p.null(Params::kInt4);
    }
    p.text(timestamp::utcNow(timestamp::Precision::Microseconds));
    // A path taken by a concurrent writer waits for it, then inserts nothing: no error that
    // would end the transaction.
    const Result r = conn_.run(
        "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning,"
        " created) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (db_id, path) DO NOTHING"
        " RETURNING node_id",
        p, "creating a node");
    if (r.rows() == 0) {
      throw NodeExists("cannot create '" + path + "': another writer created it meanwhile");
    }
    const std::int64_t id = r.integer(0, 0);
    if (spec != nullptr) {
      const RecordSpecification& fields = spec->payloadSpecification();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        Params f;
        f.int8(id).int4(static_cast<std::int32_t>(i)).bytea(fields[i].name).int4(fields[i].type);
        conn_.run(
            "INSERT INTO cool_fields(node_id, position, name, type_id) VALUES ($1, $2, $3, $4)", f,
            "creating a folder's fields");
      }
    }
    return id;
  }

  // Before anything else is sent: a browse still streaming reads its rest and ends its
  // transaction, and a lost connection is made again (nothing is pending on it).
  void settle() {
    if (streaming_ != nullptr) streaming_->settle();
    if (conn_.lost()) conn_.reconnect();
  }
  void streaming(PlainBrowse* b) { streaming_ = b; }
  PlainBrowse* streaming() const { return streaming_; }

  // Runs a read; when the connection turns out lost at its start, connects again and runs it
  // once more. A read has no effect, so making it twice is safe.
  template <typename F>
  auto reading(F f) -> decltype(f()) {
    settle();
    try {
      return f();
    } catch (const ConnectionLost&) {
      conn_.reconnect();
      return f();
    }
  }

  Connection& conn() { return conn_; }
  std::int64_t dbId() const { return dbId_; }
  //! The statement that inserts an object with count values (see objectInsertSql).
  const char* insertObjectSql(std::size_t count) {
    auto it = insertSql_.find(count);
    if (it == insertSql_.end()) it = insertSql_.emplace(count, objectInsertSql(count)).first;
    return it->second.c_str();
  }

  // A walk in the snapshot's transaction, after a path or whole.
  std::unique_ptr<WalkCursor> walk(bool ascending, const std::string* after) {
    Params p;
    p.int8(dbId_);
    if (after != nullptr) p.text(*after);
    return std::make_unique<RowsWalk>(
        reader_, std::make_unique<RowStream>(
                     conn_, kWalk[after != nullptr ? 1 : 0][ascending ? 1 : 0], p, true));
  }

 private:
  // A standby, or a user who may not insert, cannot write: the handle then says so at once.
  void findReadOnly() {
    const Result r = conn_.run(
        "SELECT pg_is_in_recovery(), has_table_privilege('cool_nodes', 'INSERT')"
        " AND has_table_privilege('cool_objects', 'INSERT')"
        " AND has_table_privilege('cool_values', 'INSERT')",
        Params(), "finding whether the database takes writes");
    if (r.integer(0, 0) != 0) {
      readOnlyReason_ =
          conn_.describeSchema() + " is on a hot standby (in recovery), which takes no writes";
    } else if (r.integer(0, 1) == 0) {
      readOnlyReason_ = "the user may not insert into " + conn_.describeSchema();
    }
  }

  // On a new session: listens to the schema's change notices where the schema sends them and
  // the server can listen (a standby cannot), else notes where the server's log is, to poll it.
  void startFollowing() {
    Params p;
    p.text(schema_);
    const Result r = conn_.run(kFollowState, p, "looking up the change notices");
    follow_.generation = conn_.generation();
    follow_.hasNotices = r.integer(0, 1) != 0;
    follow_.listening = listen_ && r.integer(0, 0) == 0 && follow_.hasNotices;
    follow_.logPosition.assign(r.bytes(0, 3));
    if (follow_.listening) {
      conn_.exec("LISTEN " + conn_.quoteIdentifier(std::string(r.bytes(0, 2))),
                 "listening to the change notices");
    }
  }

  ChangeSet changesNow() {
    ChangeSet out;
    if (conn_.generation() != follow_.generation) {
      // A new session: what was sent while none listened is lost, and the server may be
      // another (a promoted standby).
      out.unknown = follow_.generation != 0;
      startFollowing();
      return out;
    }
    if (!follow_.listening) {
      // Anything written to the server's log (or replayed by a standby) may be a change.
      const Result r = conn_.run(kLogPosition, Params(), "reading the log position");
      if (r.bytes(0, 0) != follow_.logPosition) {
        follow_.logPosition.assign(r.bytes(0, 0));
        out.unknown = true;
      }
      return out;
    }
    std::string nodes, folders;
    const int own = conn_.backendPid();
    for (const pg::Notification& n : conn_.notifications()) {
      if (n.senderPid == own || n.payload.size() < 2 ||
          n.payload.find_first_not_of("0123456789", 1) != std::string::npos) {
        continue;  // this session's own writes, or not a notice of this layer
      }
      if (n.payload[0] != 'n' && n.payload[0] != 'o') continue;
      std::string& ids = n.payload[0] == 'n' ? nodes : folders;
      ids += (ids.empty() ? "" : ",") + n.payload.substr(1);
    }
    auto paths = [&](const std::string& ids, std::vector<std::string>& into) {
      if (ids.empty()) return;
      Params q;
      q.int8(dbId_).text("{" + ids + "}");
      const Result r = conn_.run(kPathsOf, q, "reading what other writers changed");
      for (int i = 0; i < r.rows(); ++i) into.emplace_back(r.bytes(i, 0));
    };
    paths(nodes, out.nodes);
    paths(folders, out.folders);
    return out;
  }

  void checkSchema() {
    const Result v = conn_.run("SELECT value FROM cool_schema WHERE key = 'version'", Params(),
                               "reading the schema version");
    checkSchemaVersion(v.rows() > 0 ? std::optional(std::string(v.bytes(0, 0))) : std::nullopt,
                       conn_.describeSchema());
  }

  Connection conn_;
  std::string schema_;
  std::int64_t dbId_ = 0;
  RowReader reader_;
  std::map<std::size_t, std::string> insertSql_;  // by payload size
  PlainBrowse* streaming_ = nullptr;              // the browse whose transaction is open, if any
  std::string readOnlyReason_;
  bool listen_ = false;  // whether this handle is followed (COOL_FOLLOW_MS above 0)
  // How other writers are followed on the current session (see startFollowing).
  struct Follow {
    std::uint64_t generation = 0;  // the session it was set up on
    bool hasNotices = false, listening = false;
    std::string logPosition;
  } follow_;
};

PlainBrowse::PlainBrowse(std::shared_ptr<PgBackend> backend, const char* sql, const Params& params,
                         std::shared_ptr<const FolderSpecification> spec)
    : backend_(std::move(backend)), spec_(std::move(spec)) {
  t_.emplace(backend_->conn(), kSnapshotBegin);
  q_.emplace(backend_->conn(), sql, params);
  if (q_->valid()) {
    backend_->streaming(this);
  } else {
    finish();
  }
}

PlainBrowse::~PlainBrowse() {
  finish();
}

bool PlainBrowse::next(ObjectRow& row) {
  if (!q_) {
    if (rest_.empty()) return false;
    row = std::move(rest_.front());
    rest_.pop_front();
    return true;
  }
  const bool got = RowReader::object(*q_, spec_->payloadSpecification(), row);
  if (!q_->valid()) finish();
  return got;
}

void PlainBrowse::settle() {
  // Long texts are read with their objects: the rest is read while the transaction is open.
  if (q_) {
    for (ObjectRow row; RowReader::object(*q_, spec_->payloadSpecification(), row);) {
      rest_.push_back(std::move(row));
    }
  }
  finish();
}

void PlainBrowse::finish() {
  if (backend_->streaming() == this) backend_->streaming(nullptr);
  q_.reset();
  t_.reset();  // only read: a rollback ends it
}

// A browse inside a snapshot: a cursor in the snapshot's transaction.
class SnapshotBrowse : public ObjectCursor {
 public:
  SnapshotBrowse(Connection& c, const char* sql, const Params& params,
                 std::shared_ptr<const FolderSpecification> spec)
      : spec_(std::move(spec)), q_(c, sql, params) {}
  bool next(ObjectRow& row) override {
    return RowReader::object(q_, spec_->payloadSpecification(), row);
  }

 private:
  std::shared_ptr<const FolderSpecification> spec_;
  RowStream q_;
};

// One REPEATABLE READ transaction: the listing and its walk read one state.
class PgSnapshot : public ReadSnapshot {
 public:
  explicit PgSnapshot(std::shared_ptr<PgBackend> backend)
      : backend_(std::move(backend)), t_(backend_->conn(), kSnapshotBegin) {}

  NodeList listPaths(bool ascending) override {
    Params p;
    p.int8(backend_->dbId());
    const Result r = backend_->conn().run(kListPaths[ascending ? 1 : 0], p, "listing the nodes");
    std::size_t bytes = 0;
    for (int i = 0; i < r.rows(); ++i) bytes += r.bytes(i, 0).size();
    NodeList paths;
    paths.reserve(static_cast<std::size_t>(r.rows()), bytes);
    for (int i = 0; i < r.rows(); ++i) paths.push_back(r.bytes(i, 0));
    return paths;
  }

  std::unique_ptr<WalkCursor> walk(bool ascending, const std::string* after) override {
    return backend_->walk(ascending, after);
  }

  std::unique_ptr<ObjectCursor> browse(const NodeRow& folder, ValidityKey since, ValidityKey until,
                                       const ChannelSelection& channels) override {
    return std::make_unique<SnapshotBrowse>(backend_->conn(), kBrowse[browseOrder(channels)],
                                            browseParams(folder, since, until, channels),
                                            folder.spec);
  }

 private:
  std::shared_ptr<PgBackend> backend_;
  Transaction t_;  // only reads: a rollback ends it
};

std::unique_ptr<ReadSnapshot> PgBackend::readSnapshot() {
  return reading([&]() -> std::unique_ptr<ReadSnapshot> {
    return std::make_unique<PgSnapshot>(shared_from_this());
  });
}

// One READ COMMITTED transaction. Every statement in it sees what other writers committed
// before it started; the node row's lock keeps a channel's latest object true until the end.
// BEGIN goes with the first statement, in one round trip.
class PgWrite : public WriteTransaction {
 public:
  explicit PgWrite(PgBackend& backend) : backend_(backend) {}
  ~PgWrite() override {
    if (begun_ && !done_) backend_.conn().execQuietly("ROLLBACK");
  }
  PgWrite(const PgWrite&) = delete;  // one transaction, rolled back once
  PgWrite& operator=(const PgWrite&) = delete;

  //! Sends BEGIN now, if it was not sent yet (else it goes with the first statement).
  void begin() {
    if (!begun_) run({});
  }

  std::optional<NodeRow> findNode(const std::string& path) override {
    return writing([&] {
      begin();
      return backend_.findNodeNow(path);
    });
  }

  std::int64_t insertNode(const std::string& path, std::optional<std::int64_t> parentId,
                          bool isFolder, const std::string& description,
                          const FolderSpecification* spec) override {
    return writing([&] {
      begin();
      return backend_.insertNode(path, parentId, isFolder, description, spec);
    });
  }

  std::optional<Latest> latestObject(std::int64_t folderId, ChannelId channel) override {
    return writing([&]() -> std::optional<Latest> {
      Params lock;
      lock.int8(folderId);
      Params p;
      p.int8(folderId).int8(channel);
      // The lock a statement of its own: the query after it then sees what the writer before
      // us committed.
      const auto r = run({{kLockFolder, &lock, "locking the folder"},
                          {kLatestObject, &p, "finding the latest object"}});
      const Result& latest = r[1];
      if (latest.rows() == 0) return std::nullopt;
      return Latest{latest.integer(0, 0), latest.integer(0, 1), latest.integer(0, 2)};
    });
  }

  void setUntil(std::int64_t objectId, ValidityKey until) override {
    writing([&] {
      Params p;
      p.int8(until).int8(objectId);
      run({{"UPDATE cool_objects SET until = $1 WHERE object_id = $2", &p,
            "closing the latest object"}});
      return 0;
    });
  }

  void insertObject(std::int64_t folderId, ChannelId channel, ValidityKey since, ValidityKey until,
                    const std::string& insertionTime,
                    const std::vector<Record::Value>& values) override {
    writing([&] {
      Params p;
      p.int8(folderId).int8(channel).int8(since).int8(until).text(insertionTime);
      for (const Record::Value& value : values) {
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, std::string>) {
                p.null(Params::kInt8).null(Params::kFloat8).bytea(x);
              } else if constexpr (std::is_same_v<T, double>) {
                p.null(Params::kInt8).float8(x).null(Params::kBytea);
              } else {
                p.int8(static_cast<std::int64_t>(x)).null(Params::kFloat8).null(Params::kBytea);
              }
            },
            value);
      }
      run({{backend_.insertObjectSql(values.size()), &p, "storing an object"}});
      return 0;
    });
  }

  // With a lease held by this process (PgLease.h): commits only while its session holds it,
  // holding the drain lock shared until the commit ends, so that a server taking the lease over
  // waits for this commit rather than storing beside it. Rolled back otherwise.
  void fenceByLease() {
    const auto fence = pg::processFence();
    if (!fence) return;
    Params p;
    p.int4(fence->lockClass).int4(fence->key).int4(fence->drainClass()).int4(fence->holderPid);
    const Result r = backend_.conn().once(
        "SELECT EXISTS(SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted"
        " AND l.objsubid = 2 AND l.classid = $1::oid AND l.objid = $2::oid AND l.pid = $4"
        " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))"
        " FROM (SELECT pg_advisory_xact_lock_shared($3, $2)) AS drain",
        p, "checking the lease");
    if (r.rows() != 1 || r.integer(0, 0) == 0) {
      throw StorageUnavailable(
          "this server does not hold its lease on the database now: nothing was stored");
    }
  }

  void savepoint() override { step("SAVEPOINT cool_step", "opening a savepoint"); }
  void releaseSavepoint() override { step("RELEASE SAVEPOINT cool_step", "keeping a savepoint"); }
  void rollbackToSavepoint() override {
    // After a failed statement only ROLLBACK TO is accepted; it keeps the savepoint open.
    writing([&] {
      const Params none;
      run({{"ROLLBACK TO SAVEPOINT cool_step", &none, "undoing a refused write", false},
           {"RELEASE SAVEPOINT cool_step", &none, "undoing a refused write", false}});
      return 0;
    });
  }

  void commit() override {
    if (!begun_) return;  // nothing was sent: nothing to make durable
    fenceByLease();
    done_ = true;  // whatever happens now, there is nothing left to roll back
    backend_.conn().commit();
  }

 private:
  // Runs statements in one round trip, behind BEGIN when the transaction has not begun. A
  // connection found lost at BEGIN had nothing run on it: the statements go again, once, on a
  // new one. Their results, in order.
  std::vector<Result> run(std::vector<pg::Statement> statements) {
    if (begun_) return backend_.conn().runAll(statements);
    const Params none;
    statements.insert(statements.begin(), {"BEGIN", &none, "beginning a transaction", false});
    for (int attempt = 1;; ++attempt) {
      std::size_t failedAt = 0;
      try {
        std::vector<Result> results = backend_.conn().runAll(statements, &failedAt);
        begun_ = true;
        results.erase(results.begin());
        return results;
      } catch (const ConnectionLost&) {
        begun_ = failedAt > 0;
        if (begun_ || attempt == 2) throw;
        backend_.conn().reconnect();
      } catch (...) {
        begun_ = failedAt > 0;  // then rolled back at the end
        throw;
      }
    }
  }

  void step(const char* sql, const char* what) {
    writing([&] {
      const Params none;
      run({{sql, &none, what, false}});
      return 0;
    });
  }

  // A connection lost inside the transaction rolled it back on the server.
  template <typename F>
  auto writing(F f) -> decltype(f()) {
    try {
      return f();
    } catch (const ConnectionLost& e) {
      throw ConnectionLost(std::string(e.what()) + "; nothing of this change was written");
    }
  }

  PgBackend& backend_;
  bool begun_ = false, done_ = false;
};

std::unique_ptr<WriteTransaction> PgBackend::beginWrite() {
  // Nothing is sent before BEGIN: beginning again on a new connection is safe.
  return reading(
      [&] { return std::unique_ptr<WriteTransaction>(std::make_unique<PgWrite>(*this)); });
}

// A handle that writes takes a server of the host list that takes writes (a standby promoted
// after a failover, when the primary is gone); when only servers that do not are up, it takes
// one of those and serves reads only. A read-only handle takes any.
std::shared_ptr<Backend> open(const ConnectionString& cs, const Settings& settings, bool readOnly) {
  const pg::Target target = pg::parseTarget(cs);
  pg::SessionSettings session = pg::sessionSettings(cs, settings, readOnly);
  std::shared_ptr<PgBackend> backend;
  if (readOnly) {
    backend = std::make_shared<PgBackend>(target, session);
  } else {
    session.targetSessionAttrs = "read-write";
    try {
      backend = std::make_shared<PgBackend>(target, session);
    } catch (const ConnectionLost& none) {
      session.targetSessionAttrs = "any";
      session.readOnly = true;
      try {
        backend = std::make_shared<PgBackend>(target, session);
      } catch (const ConnectionLost&) {
        throw none;
      }
      backend->noWritableServer();
    }
  }
  backend->follow(settings.follow.count() > 0);
  backend->attach(cs.required("dbname"));
  return backend;
}

Created create(const ConnectionString& cs, const Settings& settings) {
  const pg::Target target = pg::parseTarget(cs);
  pg::SessionSettings session = pg::sessionSettings(cs, settings, false);
  session.targetSessionAttrs = "read-write";
  auto backend = std::make_shared<PgBackend>(target, session);
  backend->follow(settings.follow.count() > 0);
  auto tx = std::make_unique<PgWrite>(*backend);
  tx->begin();  // the creation's own statements below are not the transaction's calls
  backend->create(cs.required("dbname"));
  return Created{std::move(backend), std::move(tx)};
}

}  // namespace

const BackendKind postgresqlBackend{
    "postgresql",
    "postgresql://"
    "<host>[:<port>][,<host2>[:<port2>]...];schema=<SCHEMA>;dbname=<NAME>[;user=<USER>]",
    &open, &create};

}  // namespace cool::detail
