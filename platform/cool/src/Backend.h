// The storage backend behind a database handle: the whole contract a backend implements. A
// backend stores and fetches rows and keeps them consistent under concurrent writers, through
// its database's own transactions and constraints. Every rule about paths, the tree, intervals,
// payloads and the single-version rule lives in the handles above it, and the reading of its
// result rows into the rows below lives beside it (BackendRows.h), so a new backend adds its SQL
// and a thin wrapper of its C library that hands those rows over: one folder under
// platform/cool/src/ and one line in Backends.cpp. The layer above serialises every call into a
// backend and into the objects it hands out, so a backend takes no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionString.h"
#include "cool/ChannelSelection.h"
#include "cool/FolderSpecification.h"
#include "cool/NodeList.h"
#include "cool/Record.h"
#include "cool/Settings.h"
#include "cool/Types.h"

namespace cool::detail {

// One node. Node rows never change once written (nodes are neither altered nor removed);
// backends share one copy of each distinct description and specification between rows.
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
  std::string insertionTime;          // UTC, ISO 8601 with microseconds
  std::vector<Record::Value> values;  // one per payload field, in specification order
};

//! Reads the objects of one browse lazily.
class ObjectCursor {
 public:
  virtual ~ObjectCursor() = default;
  //! Fills row with the next object; false once there is none.
  virtual bool next(ObjectRow& row) = 0;
};

//! A cursor over objects already read.
class HeldObjects : public ObjectCursor {
 public:
  explicit HeldObjects(std::vector<ObjectRow> rows) : rows_(std::move(rows)) {}
  bool next(ObjectRow& row) override {
    if (next_ == rows_.size()) return false;
    row = std::move(rows_[next_++]);
    return true;
  }

 private:
  std::vector<ObjectRow> rows_;
  std::size_t next_ = 0;
};

// One node of a walk: the node, and for a folder that holds objects the first one in the order
// of a browse over the whole key range, every channel, channel before since. A backend that
// cannot tell that object from its set-based read (an object whose interval ends at or before
// ValidityKeyMin) clears firstKnown: the layer then browses the folder in the snapshot.
// A folder whose fields this build cannot read (a storage type it does not know, written by
// another tool) is still a row of the walk, its path listed: unreadable then holds what a fresh
// read of the folder says, and the reads of it throw that, while the walk goes on past it.
struct WalkRow {
  NodeRow node;
  std::optional<ObjectRow> first;
  bool firstKnown = true;
  std::shared_ptr<const std::string> unreadable;
};

//! Streams the nodes of a listing in its order, each with its first object.
class WalkCursor {
 public:
  virtual ~WalkCursor() = default;
  //! Fills row with the next node; false once there is none.
  virtual bool next(WalkRow& row) = 0;
};

//! One consistent state of the database, for the reads of one listing and its walk. Released
//! (its read transaction ended) when destroyed. REQUIRES: while a snapshot lives, the backend is
//! used only through it and the cursors it gave.
class ReadSnapshot {
 public:
  virtual ~ReadSnapshot() = default;
  //! Every node path, in byte order (memcmp of the UTF-8 bytes), ascending or descending.
  virtual NodeList listPaths(bool ascending) = 0;
  //! The nodes of listPaths(ascending) in the same order, or only those after the path after
  //! in it, read as the cursor is advanced (rows are never all held at once). Valid while the
  //! snapshot lives.
  virtual std::unique_ptr<WalkCursor> walk(bool ascending, const std::string* after) = 0;
  //! As Backend::browse, in this snapshot. The layer reads the cursor to its end before it
  //! advances the walk cursor again.
  virtual std::unique_ptr<ObjectCursor> browse(const NodeRow& folder, ValidityKey since,
                                               ValidityKey until,
                                               const ChannelSelection& channels) = 0;
};

//! One write transaction: what it reads and writes sees one state and is committed together.
//! Rolled back when destroyed uncommitted. Throws DatabaseBusy when another writer holds the
//! database past the busy timeout, StorageUnavailable when the storage cannot be written now.
class WriteTransaction {
 public:
  struct Latest {
    std::int64_t objectId = 0;
    ValidityKey since = 0;
    ValidityKey until = 0;
  };

  virtual ~WriteTransaction() = default;
  //! The node at path, or nothing.
  virtual std::optional<NodeRow> findNode(const std::string& path) = 0;
  //! Inserts a node row under parentId (nothing for "/"); returns its id. Throws NodeExists when
  //! the path is taken, also by a writer that committed after this transaction began.
  virtual std::int64_t insertNode(const std::string& path, std::optional<std::int64_t> parentId,
                                  bool isFolder, const std::string& description,
                                  const FolderSpecification* spec) = 0;
  //! The object of the folder's channel with the greatest since, or nothing. Locks that channel
  //! against other writers until the transaction ends, so the answer stays true.
  virtual std::optional<Latest> latestObject(std::int64_t folderId, ChannelId channel) = 0;
  //! Sets the until of an object.
  virtual void setUntil(std::int64_t objectId, ValidityKey until) = 0;
  //! Inserts an object with its payload values and insertion time.
  virtual void insertObject(std::int64_t folderId, ChannelId channel, ValidityKey since,
                            ValidityKey until, const std::string& insertionTime,
                            const std::vector<Record::Value>& values) = 0;
  //! Commits durably: when it returns, the changes survive a crash.
  virtual void commit() = 0;

  // Savepoints inside the transaction, for a batch of writes in one commit: a write that fails
  // undoes only itself. They nest: each call below acts on the latest one still open.

  //! Opens a savepoint.
  virtual void savepoint() = 0;
  //! Keeps what was written since the latest open savepoint, and closes it.
  virtual void releaseSavepoint() = 0;
  //! Undoes what was written since the latest open savepoint, and closes it.
  virtual void rollbackToSavepoint() = 0;
};

//! What a backend tells of the changes committed since it was last asked.
struct ChangeSet {
  bool unknown = false;              // anything may have changed
  std::vector<std::string> nodes;    // paths of new nodes
  std::vector<std::string> folders;  // paths of folders with new objects
};

class Backend {
 public:
  virtual ~Backend() = default;
  //! Takes a read snapshot (see ReadSnapshot).
  virtual std::unique_ptr<ReadSnapshot> readSnapshot() = 0;
  //! The node at path as the database holds it now, or nothing.
  virtual std::optional<NodeRow> findNode(const std::string& path) = 0;
  //! The objects of a folder whose interval overlaps [since, until] in the selected channels, in
  //! the selection's order, as the database holds them now.
  virtual std::unique_ptr<ObjectCursor> browse(const NodeRow& folder, ValidityKey since,
                                               ValidityKey until,
                                               const ChannelSelection& channels) = 0;
  //! Each selected channel's object with the greatest since, in the selection's order, as the
  //! database holds them now: a few seeks however long the folder's history is.
  virtual std::unique_ptr<ObjectCursor> latest(const NodeRow& folder,
                                               const ChannelSelection& channels) = 0;
  //! Begins a write transaction (see WriteTransaction).
  virtual std::unique_ptr<WriteTransaction> beginWrite() = 0;

  // Following other writers: the calls below are this backend's side of IDatabase::changes.

  //! Why the database cannot be written through this backend ("" when it can), found at the
  //! opening: a hot standby, a file this process may not write, a user who may not insert.
  virtual std::string readOnlyReason() { return ""; }
  //! What was committed since the previous call (the first: since the opening), by paths of
  //! this database; unknown when the backend cannot tell. Cheap when nothing changed.
  virtual ChangeSet changes() = 0;
  //! Brings an existing database's schema up to what this build makes (conddb upgrade): what
  //! was done, one line each; nothing when it was already there.
  virtual std::vector<std::string> upgrade() { return {}; }
};

//! A database being created: its backend, and the write transaction that made it (its root
//! folder set "/" inserted), not yet committed, so that a copy can fill it before anyone sees it.
struct Created {
  std::shared_ptr<Backend> backend;
  std::unique_ptr<WriteTransaction> tx;  // ends before the backend it uses
};

//! One kind of backend, named by the scheme of its connection strings ("sqlite").
struct BackendKind {
  const char* scheme;
  const char* example;  // a connection string that shows the keys it takes
  //! Opens the named database; never creates anything. Throws InvalidConnectionString for keys
  //! the backend does not take, DatabaseNotFound for a missing database.
  std::shared_ptr<Backend> (*open)(const ConnectionString& cs, const Settings& settings,
                                   bool readOnly);
  //! Creates the named database with its root folder set "/" in a transaction left to the
  //! caller to commit; throws DatabaseExists (at once, or at the commit for a concurrent maker).
  Created (*create)(const ConnectionString& cs, const Settings& settings);
};

//! Every backend this build holds (Backends.cpp).
const std::vector<BackendKind>& backendKinds();
//! The backend kind of a connection string; throws InvalidConnectionString naming the ones this
//! build holds when there is none.
const BackendKind& backendKind(const ConnectionString& cs);

}  // namespace cool::detail
