// The PostgreSQL backend's writes: one READ COMMITTED transaction per write (or batch of
// writes), its statements sent behind BEGIN in one round trip, the folder's row locked while a
// channel's latest object is closed, and each commit fenced by the process's lease if it holds
// one (PgLease.h).
#include <variant>

#include "PgHandle.h"
#include "PgLease.h"
#include "cool/Exception.h"
#include "timestamp/Utc.h"

namespace cool::detail {

namespace {

using pg::ConnectionLost;
using pg::Params;
using pg::Result;

const char* const kLockFolder = "SELECT 1 FROM cool_nodes WHERE node_id = $1 FOR NO KEY UPDATE";
const char* const kLatestObject =
    "SELECT object_id, since, until FROM cool_objects WHERE node_id = $1 AND channel = $2"
    " ORDER BY since DESC LIMIT 1";

// An object and its values in one statement, for a payload of count values: parameters 1-5 the
// object's columns, then an integer, a real and a text for each value, in field order.
std::string objectInsertSql(std::size_t count) {
  std::string sql =
      "INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
      " VALUES ($1, $2, $3, $4, $5) RETURNING object_id";
  if (count == 0) return sql;
  sql = "WITH o AS (" + sql +
        ") INSERT INTO cool_values(object_id, position, int_value, real_value, text_value)"
        " SELECT o.object_id, v.position, v.i, v.r, v.t FROM o, (VALUES ";
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 3 * i;
    sql += (i == 0 ? "(" : ", (") + std::to_string(i) + ", $" + std::to_string(at) + ", $" +
           std::to_string(at + 1) + ", $" + std::to_string(at + 2) + ")";
  }
  return sql + ") v(position, i, r, t)";
}

// Adds a payload value's three parameters: an integer, a real and a text, two of them NULL.
void addValue(Params& p, const Record::Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          p.null(Params::kInt8).null(Params::kFloat8).bytea(x);
        } else if constexpr (std::is_same_v<T, double>) {
          p.null(Params::kInt8).float8(x).null(Params::kBytea);
        } else {
          p.int8(static_cast<std::int64_t>(x)).null(Params::kFloat8).null(Params::kBytea);
        }
      },
      value);
}

// One READ COMMITTED transaction. Every statement in it sees what other writers committed
// before it started; the node row's lock keeps a channel's latest object true until the end.
// BEGIN goes with the first statement, in one round trip.
class PgWrite : public WriteTransaction {
 public:
  explicit PgWrite(PgBackend& backend) : backend_(backend) {}
  ~PgWrite() override {
    if (begun_ && !done_) backend_.conn().execQuietly("ROLLBACK");
  }
  PgWrite(const PgWrite&) = delete;  // one transaction, rolled back once
  PgWrite& operator=(const PgWrite&) = delete;

  //! Sends BEGIN now, if it was not sent yet (else it goes with the first statement).
  void begin() {
    if (!begun_) run({});
  }

  std::optional<NodeRow> findNode(const std::string& path) override {
    return writing([&] {
      begin();
      return backend_.findNodeNow(path);
    });
  }

  std::int64_t insertNode(const std::string& path, std::optional<std::int64_t> parentId,
                          bool isFolder, const std::string& description,
                          const FolderSpecification* spec) override {
    return writing([&] {
      begin();
      return backend_.insertNode(path, parentId, isFolder, description, spec);
    });
  }

  std::optional<Latest> latestObject(std::int64_t folderId, ChannelId channel) override {
    return writing([&]() -> std::optional<Latest> {
      Params lock;
      lock.int8(folderId);
      Params p;
      p.int8(folderId).int8(channel);
      // The lock a statement of its own: the query after it then sees what the writer before
      // us committed.
      const auto r = run({{kLockFolder, &lock, "locking the folder"},
                          {kLatestObject, &p, "finding the latest object"}});
      const Result& latest = r[1];
      if (latest.rows() == 0) return std::nullopt;
      return Latest{latest.integer(0, 0), latest.integer(0, 1), latest.integer(0, 2)};
    });
  }

  void setUntil(std::int64_t objectId, ValidityKey until) override {
    writing([&] {
      Params p;
      p.int8(until).int8(objectId);
      run({{"UPDATE cool_objects SET until = $1 WHERE object_id = $2", &p,
            "closing the latest object"}});
      return 0;
    });
  }

  void insertObject(std::int64_t folderId, ChannelId channel, ValidityKey since, ValidityKey until,
                    const std::string& insertionTime,
                    const std::vector<Record::Value>& values) override {
    writing([&] {
      Params p;
      p.int8(folderId).int8(channel).int8(since).int8(until).text(insertionTime);
      for (const Record::Value& value : values) addValue(p, value);
      run({{backend_.insertObjectSql(values.size()), &p, "storing an object"}});
      return 0;
    });
  }

  // With a lease held by this process (PgLease.h): commits only while its session holds it,
  // holding the drain lock shared until the commit ends, so that a server taking the lease over
  // waits for this commit rather than storing beside it. Rolled back otherwise.
  void fenceByLease() {
    const auto fence = pg::processFence();
    if (!fence) return;
    Params p;
    p.int4(fence->lockClass).int4(fence->key).int4(fence->drainClass()).int4(fence->holderPid);
    const Result r = backend_.conn().once(
        "SELECT EXISTS(SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted"
        " AND l.objsubid = 2 AND l.classid = $1::oid AND l.objid = $2::oid AND l.pid = $4"
        " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))"
        " FROM (SELECT pg_advisory_xact_lock_shared($3, $2)) AS drain",
        p, "checking the lease");
    if (r.rows() != 1 || r.integer(0, 0) == 0) {
      throw StorageUnavailable(
          "this server does not hold its lease on the database now: nothing was stored");
    }
  }

  void savepoint() override { step("SAVEPOINT cool_step", "opening a savepoint"); }
  void releaseSavepoint() override { step("RELEASE SAVEPOINT cool_step", "keeping a savepoint"); }
  void rollbackToSavepoint() override {
    // After a failed statement only ROLLBACK TO is accepted; it keeps the savepoint open.
    writing([&] {
      const Params none;
      run({{"ROLLBACK TO SAVEPOINT cool_step", &none, "undoing a refused write", false},
           {"RELEASE SAVEPOINT cool_step", &none, "undoing a refused write", false}});
      return 0;
    });
  }

  void commit() override {
    if (!begun_) return;  // nothing was sent: nothing to make durable
    fenceByLease();
    done_ = true;  // whatever happens now, there is nothing left to roll back
    backend_.conn().commit();
  }

 private:
  // Runs statements in one round trip, behind BEGIN when the transaction has not begun. A
  // connection found lost at BEGIN had nothing run on it: the statements go again, once, on a
  // new one. Their results, in order.
  std::vector<Result> run(std::vector<pg::Statement> statements) {
    if (begun_) return backend_.conn().runAll(statements);
    const Params none;
    statements.insert(statements.begin(), {"BEGIN", &none, "beginning a transaction", false});
    for (int attempt = 1;; ++attempt) {
      std::size_t failedAt = 0;
      try {
        std::vector<Result> results = backend_.conn().runAll(statements, &failedAt);
        begun_ = true;
        results.erase(results.begin());
        return results;
      } catch (const ConnectionLost&) {
        begun_ = failedAt > 0;
        if (begun_ || attempt == 2) throw;
        backend_.conn().reconnect();
      } catch (...) {
        begun_ = failedAt > 0;  // then rolled back at the end
        throw;
      }
    }
  }

  void step(const char* sql, const char* what) {
    writing([&] {
      const Params none;
      run({{sql, &none, what, false}});
      return 0;
    });
  }

  // A connection lost inside the transaction rolled it back on the server.
  template <typename F>
  auto writing(F f) -> decltype(f()) {
    try {
      return f();
    } catch (const ConnectionLost& e) {
      throw ConnectionLost(std::string(e.what()) + "; nothing of this change was written");
    }
  }

  PgBackend& backend_;
  bool begun_ = false, done_ = false;
};

}  // namespace

std::unique_ptr<WriteTransaction> PgBackend::beginWrite() {
  // Nothing is sent before BEGIN: beginning again on a new connection is safe.
  return reading(
      [&] { return std::unique_ptr<WriteTransaction>(std::make_unique<PgWrite>(*this)); });
}

std::unique_ptr<WriteTransaction> PgBackend::beginWriteNow() {
  auto tx = std::make_unique<PgWrite>(*this);
  tx->begin();
  return tx;
}

std::int64_t PgBackend::insertNode(const std::string& path, std::optional<std::int64_t> parent,
                                   bool isFolder, const std::string& description,
                                   const FolderSpecification* spec) {
  Params p;
  p.int8(dbId_).text(path);
  if (parent) {
    p.int8(*parent);
  } else {
    p.null(Params::kInt8);
  }
  p.boolean(isFolder).bytea(description);
  if (spec != nullptr) {
    p.int4(spec->versioningMode());
  } else {
    p.null(Params::kInt4);
  }
  p.text(timestamp::utcNow(timestamp::Precision::Microseconds));
  // A path taken by a concurrent writer waits for it, then inserts nothing: no error that
  // would end the transaction.
  const Result r = conn_.run(
      "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning,"
      " created) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (db_id, path) DO NOTHING"
      " RETURNING node_id",
      p, "creating a node");
  if (r.rows() == 0) {
    throw NodeExists("cannot create '" + path + "': another writer created it meanwhile");
  }
  const std::int64_t id = r.integer(0, 0);
  if (spec != nullptr) {
    const RecordSpecification& fields = spec->payloadSpecification();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Params f;
      f.int8(id).int4(static_cast<std::int32_t>(i)).bytea(fields[i].name).int4(fields[i].type);
      conn_.run("INSERT INTO cool_fields(node_id, position, name, type_id) VALUES ($1, $2, $3, $4)",
                f, "creating a folder's fields");
    }
  }
  return id;
}

const char* PgBackend::insertObjectSql(std::size_t count) {
  auto it = insertSql_.find(count);
  if (it == insertSql_.end()) it = insertSql_.emplace(count, objectInsertSql(count)).first;
  return it->second.c_str();
}

}  // namespace cool::detail
