// The row reader of BackendRows.h: one reading of node, object, walk and specification rows for
// every backend.
#include "BackendRows.h"

#include <algorithm>
#include <cstdint>

#include "Path.h"
#include "cool/Exception.h"

namespace cool::detail {

namespace {

// Puts the value of a row's position column pos into values (its value columns follow at col),
// as the field at that position reads it; positions before it that hold no value keep their
// type's default. A row without a value, or past the fields, changes nothing.
void placeValue(Rows& q, int pos, int col, const RecordSpecification& fields, std::int64_t objectId,
                std::vector<Record::Value>& values) {
  // A row without a value (an object without values) reads as position 0: its value columns
  // are NULL too, so the value read below finds none.
  const std::int64_t at = q.integer(pos);
  if (at < 0 || static_cast<std::size_t>(at) >= fields.size()) return;
  const auto i = static_cast<std::size_t>(at);
  if (i == values.size()) {  // the usual case, values in position order: read in place
    if (!q.value(col, fields[i].type, objectId, at, values.emplace_back())) values.pop_back();
    return;
  }
  Record::Value v;
  if (!q.value(col, fields[i].type, objectId, at, v)) return;
  for (std::size_t k = values.size(); k <= i; ++k) {
    values.push_back(Record::defaultValue(fields[k].type));
  }
  values[i] = std::move(v);
}

FolderVersioning::Mode versioning(Rows& q, int col) {
  return static_cast<FolderVersioning::Mode>(q.integer(col));
}

// The storage type of the field named name in column col.
StorageType::TypeId type(Rows& q, int col, std::string_view name) {
  return supportedType(q.integer(col), name);
}

// Reads a walk row's first object, whose columns begin at col (id, channel, since, until,
// inserted), into row.first (reusing what that held), its values left empty; false when the
// folder has none, or when it is not the first of a browse over the whole key range: which
// object that browse gives first is then the snapshot's to tell (firstKnown is cleared).
bool readFirst(Rows& q, int col, WalkRow& row, std::int64_t& objectId) {
  row.firstKnown = true;
  objectId = q.integer(col);
  if (objectId == 0 && q.isNull(col)) {  // a NULL reads as 0: only then can it be one
    row.first.reset();
    return false;
  }
  const ValidityKey until = q.integer(col + 3);
  if (until <= ValidityKeyMin) {
    row.first.reset();
    row.firstKnown = false;
    return false;
  }
  ObjectRow& o = row.first ? *row.first : row.first.emplace();
  o.channel = static_cast<ChannelId>(q.integer(col + 1));
  o.since = q.integer(col + 2);
  o.until = until;
  o.insertionTime.assign(q.bytes(col + 4));
  o.values.clear();
  return true;
}

// Moves q past the rows of node id.
void skipNode(Rows& q, std::int64_t id) {
  do {
    q.advance();
  } while (q.valid() && q.integer(columns::nodeId) == id);
}

// A walk row for a folder whose fields cannot be read: its path stays listed and its reads
// throw why; q is moved past the rest of its rows, so that the walk goes on with the next node.
void markUnreadable(Rows& q, std::int64_t id, WalkRow& row, const UnsupportedSpecification& e) {
  row.node.spec.reset();
  row.first.reset();
  row.firstKnown = true;
  row.unreadable = std::make_shared<const std::string>(e.what());
  while (q.valid() && q.integer(columns::nodeId) == id) q.advance();
}

}  // namespace

void RowReader::nodeColumns(Rows& q, NodeRow& row) {
  using namespace columns;
  row.id = q.integer(nodeId);
  row.path.assign(q.bytes(nodePath));
  row.isFolder = q.integer(nodeIsFolder) != 0;
  // Rows come in runs of one description: a row that holds it already keeps its copy.
  const std::string_view description = q.bytes(nodeDescription);
  if (!row.description || *row.description != description) {
    row.description = interner_.description(description);
  }
}

std::optional<NodeRow> RowReader::node(Rows& q) {
  using namespace columns;
  if (!q.valid()) return std::nullopt;
  NodeRow row;
  nodeColumns(q, row);
  const std::int64_t id = row.id;
  if (row.isFolder) spec_.start(versioning(q, nodeVersioning));
  do {
    if (row.isFolder && !q.isNull(fieldName)) {
      const std::string_view name = q.bytes(fieldName);
      spec_.add(name, type(q, fieldType, name));
    }
    q.advance();
  } while (q.valid() && q.integer(nodeId) == id);
  if (row.isFolder) row.spec = spec_.finish(interner_);
  return row;
}

bool RowReader::object(Rows& q, const RecordSpecification& fields, ObjectRow& row) {
  using namespace columns;
  if (!q.valid()) return false;
  const std::int64_t id = q.integer(objectId);
  row.channel = static_cast<ChannelId>(q.integer(objectChannel));
  row.since = q.integer(objectSince);
  row.until = q.integer(objectUntil);
  row.insertionTime.assign(q.bytes(objectInserted));
  row.values.clear();
  do {
    placeValue(q, valuePosition, value, fields, id, row.values);
    q.advance();
  } while (q.valid() && q.integer(objectId) == id);
  return true;
}

RowReader::Placed& RowReader::placeField(Rows& q, std::size_t k, bool hasFirst,
                                         std::int64_t firstId) {
  using namespace columns;
  if (k == placed_.size()) {
    placed_.emplace_back();
    names_.emplace_back();
    values_.emplace_back();
  }
  Placed& p = placed_[k];
  p.position = q.integer(walkField);
  p.name = k;
  names_[k].assign(q.bytes(fieldName));
  p.type = type(q, fieldType, names_[k]);
  p.hasValue = hasFirst && !q.isNull(walkPosition) &&
               q.value(walkValue, p.type, firstId, p.position, values_[k]);
  return p;
}

std::size_t RowReader::placeFields(Rows& q, std::int64_t id, bool folder, bool hasFirst,
                                   std::int64_t firstId) {
  using namespace columns;
  std::size_t count = 0;
  bool inOrder = true;
  do {
    if (folder && !q.isNull(fieldName)) {
      const Placed& p = placeField(q, count, hasFirst, firstId);
      inOrder = inOrder && (count == 0 || placed_[count - 1].position < p.position);
      ++count;
    }
    q.advance();
  } while (q.valid() && q.integer(nodeId) == id);
  if (!inOrder) {
    std::sort(placed_.begin(), placed_.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Placed& a, const Placed& b) { return a.position < b.position; });
  }
  return count;
}

void RowReader::placedSpec(FolderVersioning::Mode mode, std::size_t count, NodeRow& node) {
  spec_.start(mode);
  for (std::size_t k = 0; k < count; ++k) spec_.add(names_[placed_[k].name], placed_[k].type);
  std::shared_ptr<const FolderSpecification> spec = spec_.finish(interner_);
  if (node.spec != spec) node.spec = std::move(spec);
}

void RowReader::placedValues(std::size_t count, std::vector<Record::Value>& values) {
  // Up to the last field that holds a value; the fields after it keep their defaults.
  std::size_t last = count;
  while (last > 0 && !placed_[last - 1].hasValue) --last;
  values.reserve(last);
  for (std::size_t k = 0; k < last; ++k) {
    const Placed& p = placed_[k];
    if (p.hasValue) {
      values.push_back(std::move(values_[p.name]));
    } else {
      values.push_back(Record::defaultValue(p.type));
    }
  }
}

bool RowReader::walkRow(Rows& q, WalkRow& row) {
  using namespace columns;
  if (!q.valid()) return false;
  NodeRow& node = row.node;
  nodeColumns(q, node);
  const std::int64_t id = node.id;
  const bool folder = node.isFolder;
  std::int64_t firstId = 0;
  if (folder) {
    readFirst(q, walkObjectId, row, firstId);
  } else {
    row.first.reset();
    row.firstKnown = true;
  }
  row.unreadable.reset();
  const auto mode = folder ? versioning(q, nodeVersioning) : FolderVersioning::SINGLE_VERSION;
  std::size_t count = 0;
  try {
    count = placeFields(q, id, folder, row.first.has_value(), firstId);
  } catch (const UnsupportedSpecification& e) {
    markUnreadable(q, id, row, e);
    return true;
  }
  if (!folder) {
    node.spec = nullptr;
    return true;
  }
  placedSpec(mode, count, node);
  if (row.first) placedValues(count, row.first->values);
  return true;
}

bool RowReader::walkRow(Rows& q, FieldRuns& fields, WalkRow& row) {
  using namespace columns;
  if (!q.valid()) return false;
  NodeRow& node = row.node;
  nodeColumns(q, node);
  const std::int64_t id = node.id;
  row.unreadable.reset();
  if (!node.isFolder) {
    node.spec.reset();
    row.first.reset();
    row.firstKnown = true;
    skipNode(q, id);
    return true;
  }
  const std::shared_ptr<const FolderSpecification>* found = nullptr;
  try {
    found = &fields.spec(id, versioning(q, nodeVersioning), interner_);
  } catch (const UnsupportedSpecification& e) {
    markUnreadable(q, id, row, e);
    return true;
  }
  const std::shared_ptr<const FolderSpecification>& spec = *found;
  if (node.spec != spec) node.spec = spec;
  std::int64_t firstId = 0;
  if (!readFirst(q, valuesObjectId, row, firstId)) {
    skipNode(q, id);
    return true;
  }
  const RecordSpecification& payload = spec->payloadSpecification();
  std::vector<Record::Value>& values = row.first->values;
  values.reserve(payload.size());
  do {
    placeValue(q, valuesPosition, valuesValue, payload, firstId, values);
    q.advance();
  } while (q.valid() && q.integer(nodeId) == id);
  return true;
}

bool RowsWalk::next(WalkRow& row) {
  if (!rows_) return false;
  const bool got =
      fields_ != nullptr ? reader_.walkRow(*rows_, *fields_, row) : reader_.walkRow(*rows_, row);
  if (!rows_->valid()) rows_.reset();
  return got;
}

std::size_t browseOrder(const ChannelSelection& channels) {
  if (channels.firstChannel() == channels.lastChannel()) return 2;
  return channels.order() == ChannelSelection::channelBeforeSince ? 0 : 1;
}

void checkSchemaVersion(const std::optional<std::string>& version, const std::string& where) {
  if (version == std::to_string(kSchemaVersion)) return;
  throw StorageError(where + " has schema version " + printable(version.value_or("none")) +
                     ", but this build reads version " + std::to_string(kSchemaVersion));
}

}  // namespace cool::detail
