// The PostgreSQL backend's read snapshot: one REPEATABLE READ transaction in which the listing,
// its walk (every node with, for a folder, its fields and its first object) and the browses the
// layer makes while walking read one state.
#include "PgHandle.h"
#include "PgRows.h"

namespace cool::detail {

namespace {

using pg::Connection;
using pg::Params;
using pg::Result;
using pg::RowStream;
using pg::Transaction;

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
  " CASE WHEN octet_length(fv.text_value) <= " COOL_PG_INLINE_TEXT                           \
  " THEN fv.text_value END,"                                                                 \
  " CASE WHEN octet_length(fv.text_value) > " COOL_PG_INLINE_TEXT                            \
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

const char* const kListPaths[2] = {
    "SELECT path FROM cool_nodes WHERE db_id = $1 ORDER BY path DESC",
    "SELECT path FROM cool_nodes WHERE db_id = $1 ORDER BY path"};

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
  Params p;
  p.int8(dbId_);
  if (after != nullptr) p.text(*after);
  return std::make_unique<RowsWalk>(
      reader_, std::make_unique<RowStream>(
                   conn_, kWalk[after != nullptr ? 1 : 0][ascending ? 1 : 0], p, true));
}

}  // namespace cool::detail
