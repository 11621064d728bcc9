// The PostgreSQL backend: one PostgreSQL schema may hold several named conditions databases. The
// schema is described in docs/database-schema.md. Texts the layer takes unchecked (payload
// texts, descriptions, field names) are stored as BYTEA, so every byte survives whatever the
// database's encoding; paths are TEXT COLLATE "C", so listings come in byte order whatever
// the database's collation. This file holds the opening and creation of a database, its node
// lookups and its browses; the walk, the writes and the following of other writers have files
// of their own (PgHandle.h).
#include "PgBackend.h"

#include <deque>

#include "../Path.h"
#include "PgHandle.h"
#include "PgRows.h"
#include "cool/Exception.h"
#include "timestamp/Utc.h"

namespace cool::detail {

using pg::Connection;
using pg::ConnectionLost;
using pg::Params;
using pg::Result;
using pg::RowStream;
using pg::Transaction;

const char* const kPgSnapshotBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

namespace {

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

// The queries below select the columns BackendRows.h lays out, in its order; a payload value is
// four columns, as pg::RowStream reads it: int_value, real_value, text_value when short, and the
// text's length when long (NULL otherwise: every column sent costs the server a call per row).

// A node with its payload fields (columns::Node).
const char* const kFindNode =
    "SELECT n.node_id, n.path, n.is_folder, n.description, n.versioning, f.name, f.type_id"
    " FROM cool_nodes n LEFT JOIN cool_fields f ON f.node_id = n.node_id"
    " WHERE n.db_id = $1 AND n.path = $2 ORDER BY f.position";

// The objects of a browse, one row per (object, value), grouped by object (columns::Object).
#define BROWSE(order)                                                                        \
  "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.position, v.int_value,"    \
  " v.real_value, CASE WHEN octet_length(v.text_value) <= " COOL_PG_INLINE_TEXT              \
  " THEN v.text_value END, CASE WHEN octet_length(v.text_value) > " COOL_PG_INLINE_TEXT      \
  " THEN octet_length(v.text_value) END"                                                     \
  " FROM cool_objects o LEFT JOIN cool_values v ON v.object_id = o.object_id"                \
  " WHERE o.node_id = $1 AND o.channel BETWEEN $2 AND $3 AND o.since <= $5 AND o.until > $4" \
  " ORDER BY " order ", v.position"
// One channel of a single-version folder: its objects never overlap, so none starts before the
// last one starting at or before $4, which the index finds at once.
#define BROWSE_ONE                                                                          \
  "SELECT o.object_id, o.channel, o.since, o.until, o.inserted, v.position, v.int_value,"   \
  " v.real_value, CASE WHEN octet_length(v.text_value) <= " COOL_PG_INLINE_TEXT             \
  " THEN v.text_value END, CASE WHEN octet_length(v.text_value) > " COOL_PG_INLINE_TEXT     \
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
  " v.real_value, CASE WHEN octet_length(v.text_value) <= " COOL_PG_INLINE_TEXT                  \
  " THEN v.text_value END, CASE WHEN octet_length(v.text_value) > " COOL_PG_INLINE_TEXT          \
  " THEN octet_length(v.text_value) END"                                                         \
  " FROM ch JOIN cool_objects o ON o.object_id = (SELECT object_id FROM cool_objects"            \
  "   WHERE node_id = $1 AND channel = ch.c ORDER BY since DESC LIMIT 1)"                        \
  " LEFT JOIN cool_values v ON v.object_id = o.object_id"                                        \
  " WHERE ch.c <= $3 ORDER BY " order ", v.position"
const char* const kLatest[2] = {LATEST("o.channel"), LATEST("o.since, o.channel")};

}  // namespace

const char* pgBrowseSql(const ChannelSelection& channels) {
  return kBrowse[browseOrder(channels)];
}

Params pgBrowseParams(const NodeRow& folder, ValidityKey since, ValidityKey until,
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

PlainBrowse::PlainBrowse(std::shared_ptr<PgBackend> backend, const char* sql, const Params& params,
                         std::shared_ptr<const FolderSpecification> spec)
    : backend_(std::move(backend)), spec_(std::move(spec)) {
  t_.emplace(backend_->conn(), kPgSnapshotBegin);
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

void PgBackend::attach(const std::string& dbname) {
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

void PgBackend::create(const std::string& dbname) {
  Params key;
  key.text("cool_create:" + schema_);
  // Makers of one schema go one at a time: CREATE ... IF NOT EXISTS is not safe concurrently.
  conn_.run("SELECT pg_advisory_xact_lock(hashtext($1))", key, "waiting for another maker");
  conn_.exec("CREATE SCHEMA IF NOT EXISTS " + conn_.quoteIdentifier(schema_),
             "creating the schema");
  for (const char* sql : kSchema) conn_.exec(sql, "creating the tables");
  makeNotices();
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

std::optional<NodeRow> PgBackend::findNode(const std::string& path) {
  return reading([&] { return findNodeNow(path); });
}

std::unique_ptr<ObjectCursor> PgBackend::browse(const NodeRow& folder, ValidityKey since,
                                                ValidityKey until,
                                                const ChannelSelection& channels) {
  const Params p = pgBrowseParams(folder, since, until, channels);
  return reading([&]() -> std::unique_ptr<ObjectCursor> {
    return std::make_unique<PlainBrowse>(shared_from_this(), pgBrowseSql(channels), p, folder.spec);
  });
}

std::unique_ptr<ObjectCursor> PgBackend::latest(const NodeRow& folder,
                                                const ChannelSelection& channels) {
  Params p;
  p.int8(folder.id).int8(channels.firstChannel()).int8(channels.lastChannel());
  return reading([&]() -> std::unique_ptr<ObjectCursor> {
    return std::make_unique<PlainBrowse>(
        shared_from_this(),
        kLatest[channels.order() == ChannelSelection::channelBeforeSince ? 0 : 1], p, folder.spec);
  });
}

void PgBackend::noWritableServer() {
  readOnlyReason_ = "no server of the host list takes writes (target_session_attrs=read-write): " +
                    conn_.describeSchema() + " is served for reads only";
}

std::optional<NodeRow> PgBackend::findNodeNow(const std::string& path) {
  Params p;
  p.int8(dbId_).text(path);
  RowStream q(conn_, conn_.run(kFindNode, p, "finding a node"));
  return reader_.node(q);
}

void PgBackend::settle() {
  if (streaming_ != nullptr) streaming_->settle();
  if (conn_.lost()) conn_.reconnect();
}

// A standby, or a user who may not insert, cannot write: the handle then says so at once.
void PgBackend::findReadOnly() {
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

void PgBackend::checkSchema() {
  const Result v = conn_.run("SELECT value FROM cool_schema WHERE key = 'version'", Params(),
                             "reading the schema version");
  checkSchemaVersion(v.rows() > 0 ? std::optional(std::string(v.bytes(0, 0))) : std::nullopt,
                     conn_.describeSchema());
}

namespace {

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
  auto tx = backend->beginWriteNow();  // the creation's own statements are not its calls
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
