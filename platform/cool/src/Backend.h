// The storage backend behind a database handle. One implementation today (SQLite); a server
// database would add another, chosen by the connection string's scheme. Backends store and
// fetch rows; path syntax, payload checks and read-only refusal live above them.
// Implementations serialise their own calls, so a handle may move between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cool/ChannelSelection.h"
#include "cool/FolderSpecification.h"
#include "cool/Record.h"
#include "cool/Types.h"

namespace cool::detail {

// Node rows never change once written (nodes are neither altered nor removed), so backends may
// keep them; specifications and descriptions are shared between the rows that have equal ones.
struct NodeRow {
  std::int64_t id = 0;
  std::string path;
  bool isFolder = false;
  std::shared_ptr<const std::string> description;
  std::shared_ptr<const FolderSpecification> spec;  // folders only
};

struct ObjectRow {
  ValidityKey since = 0;
  ValidityKey until = 0;
  ChannelId channel = 0;
  std::string insertionTime;
  std::vector<Record::Value> values;  // one per payload field, in specification order
};

//! Reads the objects of one browse lazily.
class ObjectCursor {
 public:
  virtual ~ObjectCursor() = default;
  //! Fills row with the next object; false once there is none.
  virtual bool next(ObjectRow& row) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  //! Every node path of the database, in byte order, with one query for the nodes already known.
  virtual std::vector<std::string> listNodePaths(bool ascending) = 0;
  //! 1 for a folder, 0 for a folder set, nothing for a missing node.
  virtual std::optional<bool> nodeKind(const std::string& path) = 0;
  //! The node with its specification, or nothing.
  virtual std::optional<NodeRow> findNode(const std::string& path) = 0;
  //! Creates the node (and with createParents its missing parent folder sets) in one transaction.
  //! REQUIRES: path valid and not "/". Throws NodeExists, NodeNotFound, InvalidPath.
  virtual NodeRow createNode(const std::string& path, bool isFolder, const std::string& description,
                             const FolderSpecification& spec, bool createParents) = 0;
  //! Objects of a folder overlapping [since, until] in the selected channels.
  virtual std::unique_ptr<ObjectCursor> browse(const NodeRow& folder, ValidityKey since,
                                               ValidityKey until,
                                               const ChannelSelection& channels) = 0;
  //! Stores one object durably, applying the single-version rule; throws InsertionIntoPast.
  virtual void storeObject(const NodeRow& folder, ValidityKey since, ValidityKey until,
                           ChannelId channel, const std::vector<Record::Value>& values) = 0;
};

}  // namespace cool::detail
