// Reading a backend's result rows into the layer's rows, once for every backend. A backend runs
// its SQL and hands the rows over through Rows (a thin adaptor of its C library's result); the
// column layouts below are what its queries select, so the payload-specification map, node reading,
// value placement, the schema version check and the walk's assembly of each node with its first
// object live here, and a backend holds only its SQL and its library's wrapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Backend.h"
#include "NodeCache.h"

namespace cool::detail {

//! The schema version this build reads and writes, in every backend.
constexpr int kSchemaVersion = 1;

//! The rows of one query as a backend's C library gives them, read one at a time.
class Rows {
 public:
  virtual ~Rows() = default;
  //! True while on a row.
  virtual bool valid() = 0;
  //! Moves to the next row.
  virtual void advance() = 0;
  virtual bool isNull(int col) = 0;
  //! An integer or boolean column; 0 when it is NULL.
  virtual std::int64_t integer(int col) = 0;
  //! A text or bytes column, valid until the next advance.
  virtual std::string_view bytes(int col) = 0;
  //! The payload value the row holds in its value columns from col on, as a field of type reads
  //! it; false when it holds none. objectId and position name the value, for a backend that
  //! fetches long ones apart.
  virtual bool value(int col, StorageType::TypeId type, std::int64_t objectId,
                     std::int64_t position, Record::Value& out) = 0;
};

// The column layouts of the queries whose rows are read here. A backend's query selects them in
// this order; a payload value takes as many columns from its first one as its backend needs.
namespace columns {
// A node with its payload fields, one row per field (a single row of NULL fields for a folder
// without fields or a folder set), in field order.
enum Node { nodeId, nodePath, nodeIsFolder, nodeDescription, nodeVersioning, fieldName, fieldType };
// One row per (object, value) of a browse, grouped by object, values in position order.
enum Object {
  objectId,
  objectChannel,
  objectSince,
  objectUntil,
  objectInserted,
  valuePosition,
  value
};
// Every node with, for a folder, its payload fields and its first object by channel and since:
// one row per field, carrying that object's value at the field's position (a single row for a
// node without fields), a node's rows adjacent, its fields in any order. Its rows begin with the
// node's columns nodeId to fieldType; walkField is the field's position.
enum Walk {
  walkField = fieldType + 1,
  walkObjectId,
  walkChannel,
  walkSince,
  walkUntil,
  walkInserted,
  walkPosition,
  walkValue
};
// Every node with, for a folder, its first object by channel and since and that object's values:
// one row per value (a single row for a node without values), a node's rows adjacent, its values
// in any order; for a backend that gives each folder's fields apart (FieldRuns). Its rows begin
// with the node's columns nodeId to nodeVersioning; valuesPosition is the value's position.
enum ValueWalk {
  valuesObjectId = nodeVersioning + 1,
  valuesChannel,
  valuesSince,
  valuesUntil,
  valuesInserted,
  valuesPosition,
  valuesValue
};
}  // namespace columns

//! Turns rows into the layer's node and object rows, sharing one copy of each distinct
//! description and specification.
class RowReader {
 public:
  //! The node whose rows (columns::Node) start at q's current row; leaves q past them. Nothing
  //! when q holds no row.
  std::optional<NodeRow> node(Rows& q);

  //! The next object of a browse (columns::Object) in row, as the folder's fields read it;
  //! false once q holds no row.
  static bool object(Rows& q, const RecordSpecification& fields, ObjectRow& row);

  //! The next node of a walk (columns::Walk) in row, its specification and first object read
  //! from its own rows; false once q holds no row. A first object that ends at or before
  //! ValidityKeyMin is not the first of a browse over the whole key range: the row then says the
  //! first object is unknown (WalkRow::firstKnown).
  bool walkRow(Rows& q, WalkRow& row);

  //! As walkRow, for rows of columns::ValueWalk: each folder's specification comes from fields,
  //! which holds every node the rows can reach.
  bool walkRow(Rows& q, FieldRuns& fields, WalkRow& row);

 private:
  struct Placed;
  // The columns a node's rows and a walk's begin with.
  void nodeColumns(Rows& q, NodeRow& row);
  // The steps of walkRow (columns::Walk). The field of q's row into placed_[k], with the first
  // object's value there into values_ when hasFirst.
  Placed& placeField(Rows& q, std::size_t k, bool hasFirst, std::int64_t firstId);
  // Every field of node id (a folder's: none otherwise) from its rows into placed_, leaving q
  // past them; gives how many, in position order.
  std::size_t placeFields(Rows& q, std::int64_t id, bool folder, bool hasFirst,
                          std::int64_t firstId);
  // The shared specification of the count fields placed, into node.
  void placedSpec(FolderVersioning::Mode mode, std::size_t count, NodeRow& node);
  // The first object's values at the count fields placed, into values.
  void placedValues(std::size_t count, std::vector<Record::Value>& values);

  Interner interner_;
  Interner::Spec spec_;  // kept between nodes: no allocation per node
  // A walk row's fields by position and the first object's values there, kept between nodes.
  struct Placed {
    std::int64_t position;
    std::size_t name;  // into names_
    StorageType::TypeId type;
    bool hasValue;
  };
  std::vector<Placed> placed_;
  std::vector<std::string> names_;
  std::vector<Record::Value> values_;
};

//! Streams a walk from the rows of its query: columns::Walk, or columns::ValueWalk with the
//! folders' fields from fields (which outlives the cursor).
class RowsWalk : public WalkCursor {
 public:
  RowsWalk(RowReader& reader, std::unique_ptr<Rows> rows, FieldRuns* fields = nullptr)
      : reader_(reader), rows_(std::move(rows)), fields_(fields) {}
  bool next(WalkRow& row) override;

 private:
  RowReader& reader_;
  std::unique_ptr<Rows> rows_;  // released once read to its end
  FieldRuns* fields_;
};

//! The index of a browse's query, by the selection: 0 channel before since, 1 since before
//! channel, 2 one channel (whose objects never overlap: its browse starts at the object valid at
//! the interval's start, by the index, instead of reading every object before it).
std::size_t browseOrder(const ChannelSelection& channels);

//! Throws StorageError unless version (nothing when none is recorded) is kSchemaVersion; where
//! names the database for the message ("database file 'F'").
void checkSchemaVersion(const std::optional<std::string>& version, const std::string& where);

}  // namespace cool::detail
