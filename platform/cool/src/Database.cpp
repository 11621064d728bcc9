// The database handle the program sees, on top of a backend: the facade over the session that
// its listings, folders and write batch share (Session.h). The rules of a conditions database
// live in this layer once for every backend: path syntax and the tree (folder sets hold nodes,
// folders hold objects) here; intervals, payloads, the single-version rule and read-only refusal
// beside the folder handle (Folder.cpp); the walk in ListingWalk.cpp, the batch in WriteBatch.cpp.
#include <optional>
#include <utility>

#include "Backend.h"
#include "ConnectionString.h"
#include "Handles.h"
#include "Path.h"
#include "Session.h"
#include "cool/DatabaseSvcFactory.h"
#include "cool/Exception.h"

namespace cool::detail {
namespace {

using locks::MutexLock;

// A node that createFolder or createFolderSet is asked to make.
struct NewNode {
  const std::string& path;
  bool isFolder;
  const std::string& description;
  const FolderSpecification* spec;  // folders only
  bool createParents;               // make its missing parent folder sets too
};

// The nearest existing ancestor of a node to make, and the folder sets missing between them.
struct Ancestry {
  std::int64_t id;                   // the ancestor's
  std::vector<std::string> missing;  // nearest the node first
};

// Walks up from node's parent to the nearest node tx holds. Throws when parents are missing
// and may not be made, or when that ancestor is a folder.
Ancestry findAncestor(WriteTransaction& tx, const NewNode& node) {
  std::vector<std::string> missing;
  std::string parent = parentPath(node.path);
  std::optional<NodeRow> ancestor;
  while (!(ancestor = tx.findNode(parent))) {
    if (!node.createParents) {
      throw NodeNotFound("cannot create '" + node.path + "': its parent folder set '" + parent +
                         "' does not exist (ask for parents to be created)");
    }
    missing.push_back(parent);
    parent = parentPath(parent);
  }
  if (ancestor->isFolder) {
    throw InvalidPath("cannot create '" + node.path + "': '" + ancestor->path +
                      "' is a folder, and folders hold no nodes");
  }
  return {ancestor->id, std::move(missing)};
}

// Inserts node and its missing parents in tx and gives its id; nothing when another writer
// made one of them meanwhile (then thrown on the last try).
std::optional<std::int64_t> insertNodes(WriteTransaction& tx, const NewNode& node, bool lastTry) {
  if (const auto existing = tx.findNode(node.path)) {
    throw NodeExists("cannot create " + std::string(node.isFolder ? "folder" : "folder set") +
                     " '" + node.path + "': a " + (existing->isFolder ? "folder" : "folder set") +
                     " already exists there");
  }
  Ancestry up = findAncestor(tx, node);
  try {
    for (auto it = up.missing.rbegin(); it != up.missing.rend(); ++it) {
      up.id = tx.insertNode(*it, up.id, false, "", nullptr);
    }
    return tx.insertNode(node.path, up.id, node.isFolder, node.description, node.spec);
  } catch (const NodeExists&) {
    if (lastTry) throw;
    return std::nullopt;  // undone, and made again on what the other writer left
  }
}

// The row of node, just made with id, its description and specification shared.
NodeRow madeRow(const NewNode& node, std::int64_t id, Interner& interner) {
  NodeRow row;
  row.id = id;
  row.path = node.path;
  row.isFolder = node.isFolder;
  row.description = interner.description(node.description);
  if (node.isFolder) {
    Interner::Spec fields;
    fields.start(node.spec->versioningMode());
    const RecordSpecification& payload = node.spec->payloadSpecification();
    for (std::size_t i = 0; i < payload.size(); ++i) fields.add(payload[i].name, payload[i].type);
    row.spec = fields.finish(interner);
  }
  return row;
}

class Database : public IDatabase {
 public:
  Database(SessionPtr session, std::string name, bool readOnly, std::string readOnlyReason)
      : session_(std::move(session)),
        name_(std::move(name)),
        readOnly_(readOnly || !readOnlyReason.empty()),
        readOnlyReason_(readOnly ? "the database is open read-only"
                        : readOnlyReason.empty()
                            ? ""
                            : "the database is read-only (" + std::move(readOnlyReason) + ")"),
        writeRefusal_(readOnly_ ? std::make_shared<const std::string>(readOnlyReason_) : nullptr) {}

  const std::string& databaseName() const override { return name_; }
  bool isReadOnly() const override { return readOnly_; }
  const std::string& readOnlyReason() const override { return readOnlyReason_; }

  DatabaseChanges changes() override {
    MutexLock lock(session_->mutex);
    session_->endWalk();
    ChangeSet c = session_->backend().changes();
    DatabaseChanges out;
    out.unknown = c.unknown;
    out.nodes = std::move(c.nodes);
    out.folders = std::move(c.folders);
    return out;
  }

  NodeList listAllNodes(bool ascending) override {
    MutexLock lock(session_->mutex);
    const std::uint64_t walk = session_->list(ascending, nullptr);
    return listingHandle(session_, walk, ascending);
  }

  bool existsFolder(const std::string& path) override {
    MutexLock lock(session_->mutex);
    if (!session_->validPath(path)) return false;
    const NodeRow* row = session_->node(path);
    return row != nullptr && row->isFolder;
  }

  bool existsFolderSet(const std::string& path) override {
    MutexLock lock(session_->mutex);
    if (!session_->validPath(path)) return false;
    const NodeRow* row = session_->node(path);
    return row != nullptr && !row->isFolder;
  }

  IFolderPtr getFolder(const std::string& path) override {
    MutexLock lock(session_->mutex);
    if (!session_->validPath(path)) validatePath(path);  // throws, naming the fault
    const NodeRow* row = session_->node(path);
    if (row == nullptr) throw NodeNotFound("no folder at '" + path + "'");
    if (!row->isFolder) throw NodeNotFound("'" + path + "' is a folder set, not a folder");
    FirstHint first;
    session_->takeFirst(*row, first);
    return folderHandle(session_, *row, writeRefusal_, std::move(first));
  }

  IFolderPtr createFolder(const std::string& path, const FolderSpecification& spec,
                          const std::string& description, bool createParents) override {
    checkWritable(path);
    if (spec.versioningMode() != FolderVersioning::SINGLE_VERSION) {
      throw UnsupportedSpecification("cannot create folder '" + path + "': versioning mode " +
                                     std::to_string(spec.versioningMode()) +
                                     " is not supported (only single-version, 0)");
    }
    const NodeRow row = createNode({path, true, description, &spec, createParents});
    return folderHandle(session_, row, writeRefusal_, FirstHint{});
  }

  void createFolderSet(const std::string& path, const std::string& description,
                       bool createParents) override {
    checkWritable(path);
    createNode({path, false, description, nullptr, createParents});
  }

  std::unique_ptr<IWriteBatch> beginBatch() override;

 private:
  // How often a node is made again on what a concurrent writer left before its error is thrown.
  static constexpr int kCreateAttempts = 3;

  void checkWritable(const std::string& path) {
    if (readOnly_) {
      throw ReadOnlyDatabase("cannot create '" + printable(path) + "': " + readOnlyReason_);
    }
    validatePath(path);
    if (path == "/") throw NodeExists("cannot create '/': the root folder set always exists");
  }

  // Creates the node and, with createParents, its missing parent folder sets, in one
  // transaction. Another writer may create one of those parents, or the node itself, meanwhile:
  // the transaction is then made again, on what that writer left.
  NodeRow createNode(const NewNode& node) {
    MutexLock lock(session_->mutex);
    for (int attempt = 1;; ++attempt) {
      std::optional<std::int64_t> id;
      session_->write([&](WriteTransaction& tx) {
        id = insertNodes(tx, node, attempt == kCreateAttempts);
        return id.has_value();
      });
      if (!id) continue;
      NodeRow row = madeRow(node, *id, session_->interner());
      session_->remember(row);
      return row;
    }
  }

  SessionPtr session_;
  std::string name_;
  bool readOnly_;
  std::string readOnlyReason_;
  // The reason its folder handles give for refusing a store, or null when they may write.
  std::shared_ptr<const std::string> writeRefusal_;
};

std::unique_ptr<IWriteBatch> Database::beginBatch() {
  if (readOnly_) throw ReadOnlyDatabase("cannot begin a write batch: " + readOnlyReason_);
  MutexLock lock(session_->mutex);
  session_->beginBatch();
  return batchHandle(session_);
}

class DatabaseSvc : public IDatabaseSvc {
 public:
  IDatabasePtr openDatabase(const std::string& connectString, bool readOnly) override {
    return openDatabase(connectString, readOnly, Settings::fromEnv());
  }
  IDatabasePtr openDatabase(const std::string& connectString, bool readOnly,
                            const Settings& settings) override {
    return connect(connectString, settings, readOnly, false);
  }
  IDatabasePtr createDatabase(const std::string& connectString) override {
    return connect(connectString, Settings::fromEnv(), false, true);
  }
  std::vector<std::string> upgradeDatabase(const std::string& connectString) override {
    const auto cs = ConnectionString::parse(connectString);
    const BackendKind& kind = backendKind(cs);
    cs.required("dbname");
    return kind.open(cs, Settings::fromEnv(), false)->upgrade();
  }

 private:
  static IDatabasePtr connect(const std::string& text, const Settings& settings, bool readOnly,
                              bool create) {
    const auto cs = ConnectionString::parse(text);
    const BackendKind& kind = backendKind(cs);
    const std::string& name = cs.required("dbname");
    std::shared_ptr<Backend> backend;
    if (create) {
      auto made = kind.create(cs, settings);
      made.tx->commit();
      made.tx.reset();
      backend = std::move(made.backend);
    } else {
      backend = kind.open(cs, settings, readOnly);
    }
    std::string reason = backend->readOnlyReason();
    return IDatabasePtr(new Database(std::make_shared<Session>(std::move(backend), settings), name,
                                     readOnly, std::move(reason)));
  }
};

}  // namespace
}  // namespace cool::detail

namespace cool {

IDatabaseSvc& DatabaseSvcFactory::databaseService() {
  static detail::DatabaseSvc service;
  return service;
}

}  // namespace cool
