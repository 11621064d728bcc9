// One conditions database: a tree of folder sets (inner nodes) and folders (leaves) under the
// root folder set "/". Paths are absolute, '/'-separated, with components made of letters,
// digits, '_', '-' and '.' (but not "." or ".."). A handle may be used from different threads
// one at a time; several processes may use one database file at once.
#pragma once

#include <boost/shared_ptr.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cool/FolderSpecification.h"
#include "cool/IFolder.h"
#include "cool/NodeList.h"

namespace cool {

//! What changed in a database since a handle last asked (IDatabase::changes).
struct DatabaseChanges {
  //! What changed cannot be told (a connection made again, a replica, a schema without change
  //! notices): anything may have changed.
  bool unknown = false;
  std::vector<std::string> nodes;    //!< paths of the nodes made since
  std::vector<std::string> folders;  //!< paths of the folders that gained objects since
  bool empty() const { return !unknown && nodes.empty() && folders.empty(); }
};

//! Many writes stored by one durable commit (IDatabase::beginBatch). Destroyed uncommitted, it
//! rolls back everything written through it.
class IWriteBatch {
 public:
  virtual ~IWriteBatch() = default;
  //! Runs writes (calls on the handle and its folders) as one step: what they wrote is kept when
  //! writes returns, and undone, with the step's own writes only, when it throws (the exception
  //! then passes on). Steps may nest.
  virtual void step(const std::function<void()>& writes) = 0;
  //! Commits every write kept, durably, once; throws what a store throws (TransientError when
  //! it may pass: the commit's outcome is then unknown on a lost connection, else nothing was
  //! written). A batch broken by an earlier failure throws that failure here.
  virtual void commit() = 0;
};

class IDatabase {
 public:
  virtual ~IDatabase() = default;
  //! The database's name (the dbname of its connection string).
  virtual const std::string& databaseName() const = 0;
  //! True when the handle was opened read-only, or the database cannot be written through it (a
  //! hot standby, a file this process may not write, a user without the right to insert).
  virtual bool isReadOnly() const = 0;
  //! Why the handle cannot write, for messages: "the database is read-only (...)", "the database
  //! is open read-only", or "" when it can write.
  virtual const std::string& readOnlyReason() const = 0;
  //! What other writers committed since the previous call (the first: since the opening); may
  //! also hold this handle's own changes. Cheap when nothing changed (no full read). Throws
  //! TransientError when the database cannot be reached now.
  virtual DatabaseChanges changes() = 0;
  //! Every node's path, "/" included, in ascending (true) or descending byte order, handed out
  //! as it is read (see NodeList). The existence checks, folders and first objects of a walk
  //! that then follows the list forward come from one state, taken at the listing and read in
  //! one pass with it. The walk ends (later reads see the current state) at a write, a read out
  //! of its order, an object past a folder's first, another listing, or when nobody advances it
  //! for COOL_SNAPSHOT_IDLE_MS; the state it read is released as soon as the walk has reached
  //! the last node. A listing read on after its walk ended gives the rest as the database holds
  //! it then, after the last path it gave: every path once, in order, nothing lost (nodes are
  //! never removed).
  virtual NodeList listAllNodes(bool ascending = true) = 0;
  //! True only for an existing folder: false for a folder set, a missing node or a malformed path.
  virtual bool existsFolder(const std::string& path) = 0;
  //! True only for an existing folder set.
  virtual bool existsFolderSet(const std::string& path) = 0;
  //! The folder at path; throws NodeNotFound when there is none, InvalidPath when malformed.
  virtual IFolderPtr getFolder(const std::string& path) = 0;
  //! Creates a folder; with createParents, missing parent folder sets are made in the same
  //! transaction. Throws NodeExists, NodeNotFound (missing parent), InvalidPath (malformed, or a
  //! parent that is a folder), UnsupportedSpecification; leaves nothing behind when it fails.
  virtual IFolderPtr createFolder(const std::string& path, const FolderSpecification& spec,
                                  const std::string& description = "",
                                  bool createParents = false) = 0;
  //! Creates a folder set, with the same rules as createFolder.
  virtual void createFolderSet(const std::string& path, const std::string& description = "",
                               bool createParents = false) = 0;
  //! Begins a batch: until it is committed or destroyed, every write through this handle and
  //! its folders goes into its one transaction, each write (and each IWriteBatch::step) under a
  //! savepoint of its own, so that a write that throws undoes only itself; existsFolder and
  //! getFolder see what the batch wrote. Throws ReadOnlyDatabase, StorageError when a batch is
  //! already open, or what a store throws (DatabaseBusy...). While it lasts, listing and
  //! browsing through this handle throw StorageError: they read once it is committed.
  virtual std::unique_ptr<IWriteBatch> beginBatch() = 0;
};
using IDatabasePtr = boost::shared_ptr<IDatabase>;

//! Throws InvalidPath, naming the path and its fault, unless path is a well-formed node path.
void validatePath(const std::string& path);

}  // namespace cool
