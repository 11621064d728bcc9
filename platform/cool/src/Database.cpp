// The handles the program sees, on top of a backend: path syntax, payload and interval checks,
// and read-only refusal are enforced here once for every backend.
#include <mutex>

#include "ConnectionString.h"
#include "Path.h"
#include "SqliteBackend.h"
#include "cool/DatabaseSvcFactory.h"
#include "cool/Exception.h"

namespace cool {
namespace {

using detail::Backend;
using detail::NodeRow;
using detail::ObjectRow;

class Object : public IObject {
 public:
  Object(ObjectRow row, std::shared_ptr<const RecordSpecification> spec)
      : row_(std::move(row)), payload_(std::move(spec)) {
    for (std::size_t i = 0; i < row_.values.size(); ++i)
      payload_.setRawValue(i, std::move(row_.values[i]));
    row_.values.clear();
  }
  ValidityKey since() const override { return row_.since; }
  ValidityKey until() const override { return row_.until; }
  ChannelId channelId() const override { return row_.channel; }
  const std::string& insertionTime() const override { return row_.insertionTime; }
  const IRecord& payload() const override { return payload_; }

 private:
  ObjectRow row_;
  Record payload_;
};

class ObjectIterator : public IObjectIterator {
 public:
  ObjectIterator(std::unique_ptr<detail::ObjectCursor> cursor,
                 std::shared_ptr<const RecordSpecification> spec)
      : cursor_(std::move(cursor)), spec_(std::move(spec)) {}
  IObjectPtr next() override {
    ObjectRow row;
    if (!cursor_ || !cursor_->next(row)) {
      cursor_.reset();
      return {};
    }
    return IObjectPtr(new Object(std::move(row), spec_));
  }

 private:
  std::unique_ptr<detail::ObjectCursor> cursor_;
  std::shared_ptr<const RecordSpecification> spec_;
};

void checkInterval(ValidityKey since, ValidityKey until, bool allowEqual) {
  const bool inRange =
      since >= ValidityKeyMin && until <= ValidityKeyMax && until >= ValidityKeyMin;
  if (!inRange || since > until || (!allowEqual && since == until)) {
    throw InvalidInterval("invalid validity interval [" + std::to_string(since) + ", " +
                          std::to_string(until) + "): keys must lie in [" +
                          std::to_string(ValidityKeyMin) + ", " + std::to_string(ValidityKeyMax) +
                          "] with since < until");
  }
}

void checkTag(const std::string& tag) {
  if (!tag.empty()) {
    throw InvalidTag("tag '" + detail::printable(tag) +
                     "' given, but single-version folders have no tags: pass \"\"");
  }
}

class Folder : public IFolder {
 public:
  Folder(std::shared_ptr<Backend> backend, NodeRow row, bool readOnly)
      : backend_(std::move(backend)), row_(std::move(row)), readOnly_(readOnly) {}

  const std::string& fullPath() const override { return row_.path; }
  const std::string& description() const override { return *row_.description; }
  const FolderSpecification& folderSpecification() const override { return *row_.spec; }

  IObjectIteratorPtr browseObjects(ValidityKey since, ValidityKey until,
                                   const ChannelSelection& channels,
                                   const std::string& tag) override {
    checkTag(tag);
    if (since > until) checkInterval(since, until, true);
    // The records share the folder's specification.
    std::shared_ptr<const RecordSpecification> payload(row_.spec,
                                                       &row_.spec->payloadSpecification());
    return IObjectIteratorPtr(
        new ObjectIterator(backend_->browse(row_, since, until, channels), std::move(payload)));
  }

  void storeObject(ValidityKey since, ValidityKey until, const IRecord& payload, ChannelId channel,
                   const std::string& tag) override {
    if (readOnly_)
      throw ReadOnlyDatabase("cannot store into '" + row_.path +
                             "': the database is open read-only");
    checkInterval(since, until, false);
    checkTag(tag);
    const RecordSpecification& expected = row_.spec->payloadSpecification();
    if (!(payload.specification() == expected)) {
      throw InvalidPayload("cannot store into '" + row_.path + "': the payload's fields (" +
                           describe(payload.specification()) + ") differ from the folder's (" +
                           describe(expected) + ")");
    }
    std::vector<Record::Value> values;
    values.reserve(expected.size());
    if (const auto* record = dynamic_cast<const Record*>(&payload)) {
      for (std::size_t i = 0; i < expected.size(); ++i) values.push_back(record->value(i));
    } else {
      // Only a Record gives its values without a lossy round trip through text.
      throw InvalidPayload("cannot store into '" + row_.path +
                           "': the payload must be a cool::Record");
    }
    backend_->storeObject(row_, since, until, channel, values);
  }

 private:
  static std::string describe(const RecordSpecification& spec) {
    std::string out;
    for (std::size_t i = 0; i < spec.size(); ++i) {
      if (i > 0) out += ", ";
      out += spec[i].name + ":" + StorageType::name(spec[i].type);
    }
    return out.empty() ? "none" : out;
  }

  std::shared_ptr<Backend> backend_;
  NodeRow row_;
  bool readOnly_;
};

class Database : public IDatabase {
 public:
  Database(std::shared_ptr<Backend> backend, std::string name, bool readOnly)
      : backend_(std::move(backend)), name_(std::move(name)), readOnly_(readOnly) {}

  const std::string& databaseName() const override { return name_; }
  bool isReadOnly() const override { return readOnly_; }

  std::vector<std::string> listAllNodes(bool ascending) override {
    return backend_->listNodePaths(ascending);
  }

  bool existsFolder(const std::string& path) override {
    if (!detail::isValidPath(path)) return false;
    const auto kind = backend_->nodeKind(path);
    return kind.has_value() && *kind;
  }

  bool existsFolderSet(const std::string& path) override {
    if (!detail::isValidPath(path)) return false;
    const auto kind = backend_->nodeKind(path);
    return kind.has_value() && !*kind;
  }

  IFolderPtr getFolder(const std::string& path) override {
    detail::validatePath(path);
    auto row = backend_->findNode(path);
    if (!row) throw NodeNotFound("no folder at '" + path + "'");
    if (!row->isFolder) throw NodeNotFound("'" + path + "' is a folder set, not a folder");
    return IFolderPtr(new Folder(backend_, std::move(*row), readOnly_));
  }

  IFolderPtr createFolder(const std::string& path, const FolderSpecification& spec,
                          const std::string& description, bool createParents) override {
    checkWritable(path);
    if (spec.versioningMode() != FolderVersioning::SINGLE_VERSION) {
      throw UnsupportedSpecification("cannot create folder '" + path + "': versioning mode " +
                                     std::to_string(spec.versioningMode()) +
                                     " is not supported (only single-version, 0)");
    }
    NodeRow row = backend_->createNode(path, true, description, spec, createParents);
    return IFolderPtr(new Folder(backend_, std::move(row), readOnly_));
  }

  void createFolderSet(const std::string& path, const std::string& description,
                       bool createParents) override {
    checkWritable(path);
    backend_->createNode(path, false, description, FolderSpecification(), createParents);
  }

 private:
  void checkWritable(const std::string& path) {
    if (readOnly_) {
      throw ReadOnlyDatabase("cannot create '" + detail::printable(path) +
                             "': the database is open read-only");
    }
    detail::validatePath(path);
    if (path == "/") throw NodeExists("cannot create '/': the root folder set always exists");
  }

  std::shared_ptr<Backend> backend_;
  std::string name_;
  bool readOnly_;
};

// The keys the SQLite backend takes; anything else is refused so a typo cannot go unnoticed.
void checkSqliteKeys(const detail::ConnectionString& cs) {
  if (!cs.host.empty()) {
    throw InvalidConnectionString("invalid connection string: sqlite takes no host ('" +
                                  detail::printable(cs.host) + "'); write sqlite://;schema=...");
  }
  for (const auto& [key, value] : cs.keys) {
    if (key != "schema" && key != "dbname") {
      throw InvalidConnectionString("invalid connection string: unknown key '" +
                                    detail::printable(key) + "' (sqlite takes schema and dbname)");
    }
  }
}

class DatabaseSvc : public IDatabaseSvc {
 public:
  IDatabasePtr openDatabase(const std::string& connectString, bool readOnly) override {
    return connect(connectString, readOnly, false);
  }
  IDatabasePtr createDatabase(const std::string& connectString) override {
    return connect(connectString, false, true);
  }

 private:
  IDatabasePtr connect(const std::string& text, bool readOnly, bool create) {
    const auto cs = detail::ConnectionString::parse(text);
    if (cs.backend != "sqlite") {
      // Only a plain name is echoed: a mangled string may carry a password before its "://".
      const bool plain = cs.backend.size() <= 32 &&
                         cs.backend.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") ==
                             std::string::npos;
      throw InvalidConnectionString(
          "invalid connection string: " +
          (plain ? "unknown backend '" + cs.backend + "'"
                 : std::string("the text before '://' is not a backend name")) +
          " (supported: sqlite)");
    }
    checkSqliteKeys(cs);
    const std::string& file = cs.required("schema");
    const std::string& name = cs.required("dbname");
    auto backend =
        create ? detail::createSqlite(file, name) : detail::openSqlite(file, name, readOnly);
    return IDatabasePtr(new Database(std::move(backend), name, readOnly));
  }
};

}  // namespace

IDatabaseSvc& DatabaseSvcFactory::databaseService() {
  static DatabaseSvc service;
  return service;
}

}  // namespace cool
