// The PostgreSQL backend's read snapshot: one REPEATABLE READ transaction in which the listing,
// its walk (every node with, for a folder, its first object and its fields) and the browses the
// layer makes while walking read one state. The folders' fields are kept across walks.
#include <algorithm>

#include "PgHandle.h"
#include "PgRows.h"

namespace cool::detail {

namespace {

using pg::Connection;
using pg::Params;
using pg::Result;
using pg::RowStream;
using pg::Transaction;

// Every node with, for a folder, its first object in the order of a browse over the whole key
// range, channel before since, and that object's values (columns::ValueWalk); the rest of a
// listing, after a path, for a listing read on in a walk of its own. The object and its values
// are read per node in one LATERAL subquery, so the rows come in the path index's order as they
// are read (no sort, no cache of lookups that never repeat). A folder set holds no objects: its
// look-up finds nothing, which costs less than a test on every node's row. The folders' fields
// are read apart, once per backend (PgBackend::readNewFields), not joined again at each walk.
// Each column sent costs the server a call per row, and a NULL next to nothing: the commonest
// description (none), versioning (single), channel and position (0) are sent as NULL, which
// the rows read as the same.
#define WALK(from, order)                                                                      \
  "SELECT n.node_id, n.path, n.is_folder, NULLIF(n.description, ''), NULLIF(n.versioning, 0)," \
  " ov.object_id, NULLIF(ov.channel, 0), ov.since, ov.until, ov.inserted,"                     \
  " NULLIF(ov.position, 0), ov.int_value, ov.real_value,"                                      \
  " CASE WHEN octet_length(ov.text_value) <= " COOL_PG_INLINE_TEXT                             \
  " THEN ov.text_value END,"                                                                   \
  " CASE WHEN octet_length(ov.text_value) > " COOL_PG_INLINE_TEXT                              \
  " THEN octet_length(ov.text_value) END"                                                      \
  " FROM cool_nodes n LEFT JOIN LATERAL (SELECT o.object_id, o.channel, o.since, o.until,"     \
  "   o.inserted, v.position, v.int_value, v.real_value, v.text_value"                         \
  "   FROM (SELECT object_id, channel, since, until, inserted FROM cool_objects"               \
  "     WHERE node_id = n.node_id ORDER BY channel, since LIMIT 1) o"                          \
  "   LEFT JOIN cool_values v ON v.object_id = o.object_id) ov ON true"                        \
  " WHERE n.db_id = $1" from " ORDER BY n.path " order
const char* const kWalk[2][2] = {
    {WALK("", "DESC"), WALK("", "ASC")},
    {WALK(" AND n.path < $2", "DESC"), WALK(" AND n.path > $2", "ASC")}};

// The fields of the nodes above an id, of every database of the schema, by node id and position:
// one pass over the fields' index. A folder without fields has no rows: a walk that reaches it
// reads it alone (kNodeFields), once.
const char* const kNewFields =
    "SELECT node_id, name, type_id FROM cool_fields WHERE node_id > $1 ORDER BY node_id, position";
// One node's fields in position order.
const char* const kNodeFields =
    "SELECT name, type_id FROM cool_fields WHERE node_id = $1 ORDER BY position";

const char* const kListPaths[2] = {
    "SELECT path FROM cool_nodes WHERE db_id = $1 ORDER BY path DESC",
    "SELECT path FROM cool_nodes WHERE db_id = $1 ORDER BY path"};

// A walk's cursor: each node's row read by the backend, which knows its fields.
class PgWalk : public WalkCursor {
 public:
  PgWalk(PgBackend& backend, std::unique_ptr<RowStream> rows)
      : backend_(backend), rows_(std::move(rows)) {}
  bool next(WalkRow& row) override {
    if (!rows_) return false;
    const bool got = backend_.walkRow(*rows_, row);
    if (!rows_->valid()) rows_.reset();
    return got;
  }

 private:
  PgBackend& backend_;               // outlives the walk: the snapshot that gave it holds it
  std::unique_ptr<RowStream> rows_;  // released once read to its end
};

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
      : backend_(std::move(backend)), t_(backend_->conn(), kPgSnapshotBegin) {}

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
    return std::make_unique<SnapshotBrowse>(backend_->conn(), pgBrowseSql(channels),
                                            pgBrowseParams(folder, since, until, channels),
                                            folder.spec);
  }

 private:
  std::shared_ptr<PgBackend> backend_;
  Transaction t_;  // only reads: a rollback ends it
};

}  // namespace

std::unique_ptr<ReadSnapshot> PgBackend::readSnapshot() {
  return reading([&]() -> std::unique_ptr<ReadSnapshot> {
    return std::make_unique<PgSnapshot>(shared_from_this());
  });
}

std::unique_ptr<WalkCursor> PgBackend::walk(bool ascending, const std::string* after) {
  readNewFields();
  Params p;
  p.int8(dbId_);
  if (after != nullptr) p.text(*after);
  return std::make_unique<PgWalk>(
      *this, std::make_unique<RowStream>(conn_, kWalk[after != nullptr ? 1 : 0][ascending ? 1 : 0],
                                         p, true));
}

bool PgBackend::walkRow(RowStream& q, WalkRow& row) {
  if (q.valid() && q.integer(columns::nodeIsFolder) != 0) {
    const std::int64_t id = q.integer(columns::nodeId);
    if (!known_.holds(id)) readLateFields(id);
  }
  return reader_.walkRow(q, fields_, row);
}

// Adds the fields of the folders made since the last walk, as the snapshot sees them, to fields_
// and their ids to known_: those above the highest id read, of every database of the schema
// (their ids interleave), so that the spans of ids read stay few.
void PgBackend::readNewFields() {
  Params p;
  p.int8(fields_.highest());
  RowStream q(conn_, kNewFields, p, true);
  while (q.valid()) {
    const std::int64_t id = q.integer(0);
    fields_.startFolder(id);
    do {
      fields_.addField(q.bytes(1), q.integer(2));
      q.advance();
    } while (q.valid() && q.integer(0) == id);
    fields_.endFolder();
    known_.add(id);
  }
}

// A folder the walk reached whose fields no walk read: it has none, or it committed after a walk
// read the ids above it (node ids come from a sequence, which does not wait for commits).
void PgBackend::readLateFields(std::int64_t id) {
  Params p;
  p.int8(id);
  const Result r = conn_.run(kNodeFields, p, "reading a folder's fields");
  fields_.startFolder(id);
  for (int i = 0; i < r.rows(); ++i) fields_.addField(r.bytes(i, 0), r.integer(i, 1));
  fields_.endFolder();
  known_.add(id);
}

}  // namespace cool::detail
