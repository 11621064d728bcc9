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

// The fields of the nodes above an id, of every database of the schema: a row per distinct field
// (position, name, type) with the ids of the nodes that have it, so that folders made with a few
// field lists come in a few rows, not one per folder (which costs the server more to send than
// to read). A folder without fields has none: a walk that reaches it reads it alone, once.
const char* const kNewFields =
    "SELECT position, name, type_id, array_agg(node_id) FROM cool_fields WHERE node_id > $1"
    " GROUP BY position, name, type_id";
// One node's fields in position order.
const char* const kNodeFields =
    "SELECT name, type_id FROM cool_fields WHERE node_id = $1 ORDER BY position";

const char* const kListPaths[2] = {
    "SELECT path FROM cool_nodes WHERE db_id = $1 ORDER BY path DESC",
    "SELECT path FROM cool_nodes WHERE db_id = $1 ORDER BY path"};

// One row of kNewFields: a field and the ids of the folders that have it, walked in id order.
struct FieldIds {
  FieldIds(const Result& r, int row)
      : position(r.integer(row, 0)),
        name(r.bytes(row, 1)),
        type(r.integer(row, 2)),
        ids(r.int8Array(row, 3)) {
    // The ids come in the order the fields were read, which the query does not fix.
    bool inOrder = true;
    for (std::size_t i = 1; i < ids.size() && inOrder; ++i) inOrder = ids[i - 1] <= ids[i];
    if (inOrder) return;
    sorted.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) sorted.push_back(ids[i]);
    std::sort(sorted.begin(), sorted.end());
  }
  bool done() const { return next == ids.size(); }
  std::int64_t id() const { return sorted.empty() ? ids[next] : sorted[next]; }
  bool advance() { return ++next < ids.size(); }

  std::int64_t position;
  std::string_view name;  // in the result
  std::int64_t type;
  Result::Int8Array ids;
  std::vector<std::int64_t> sorted;  // the ids sorted, when they did not come so
  std::size_t next = 0;
};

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
// (their ids interleave), so that the spans of ids read stay few. The rows of kNewFields are
// merged back into each folder's fields, the folders in id order.
void PgBackend::readNewFields() {
  Params p;
  p.int8(fields_.highest());
  const Result r = conn_.run(kNewFields, p, "reading the folders' fields");
  std::vector<FieldIds> fields;
  fields.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) fields.emplace_back(r, i);
  // A heap of the fields by their next node id, then position: the next folder's fields on top.
  const auto after = [&](std::size_t a, std::size_t b) {
    const std::int64_t x = fields[a].id(), y = fields[b].id();
    return x != y ? x > y : fields[a].position > fields[b].position;
  };
  std::vector<std::size_t> heap;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (!fields[k].done()) heap.push_back(k);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    const std::int64_t id = fields[heap.front()].id();
    fields_.startFolder(id);
    while (!heap.empty() && fields[heap.front()].id() == id) {
      std::pop_heap(heap.begin(), heap.end(), after);
      FieldIds& f = fields[heap.back()];
      fields_.addField(f.name, f.type);
      if (f.advance()) {
        std::push_heap(heap.begin(), heap.end(), after);
      } else {
        heap.pop_back();
      }
    }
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
