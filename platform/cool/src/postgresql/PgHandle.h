// The PostgreSQL backend's handle, shared by its parts: the opening, lookups and browses
// (PgBackend.cpp), the read snapshot and its walk (PgWalk.cpp), the write transaction
// (PgWrite.cpp) and the following of other writers (PgNotices.cpp). Not thread-safe: the layer
// above serialises every call into it (Backend.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../Backend.h"
#include "../BackendRows.h"
#include "../NodeCache.h"
#include "Pg.h"
#include "PgRows.h"
#include "PgTarget.h"

// Texts longer than this come in a query of their own, so that a batch of rows stays small.
#define COOL_PG_INLINE_TEXT "65536"

namespace cool::detail {

//! The transaction of a snapshot and of a browse outside one: they read one state.
extern const char* const kPgSnapshotBegin;

//! The browse query for a selection (by browseOrder) and its parameters.
const char* pgBrowseSql(const ChannelSelection& channels);
pg::Params pgBrowseParams(const NodeRow& folder, ValidityKey since, ValidityKey until,
                          const ChannelSelection& channels);

class PlainBrowse;

class PgBackend : public Backend, public std::enable_shared_from_this<PgBackend> {
 public:
  PgBackend(const pg::Target& target, const pg::SessionSettings& settings)
      : conn_(target, settings), schema_(settings.schema) {}

  //! With on, the handle listens to the change notices from its first look at them (then they
  //! wait in memory until changes() reads them). Before attach or create.
  void follow(bool on) { listen_ = on; }
  //! Opens an existing conditions database by name.
  void attach(const std::string& dbname);
  //! Makes the schema, its tables and the named database with its root, inside the caller's
  //! write transaction.
  void create(const std::string& dbname);

  std::unique_ptr<ReadSnapshot> readSnapshot() override;
  std::optional<NodeRow> findNode(const std::string& path) override;
  std::unique_ptr<ObjectCursor> browse(const NodeRow& folder, ValidityKey since, ValidityKey until,
                                       const ChannelSelection& channels) override;
  std::unique_ptr<ObjectCursor> latest(const NodeRow& folder,
                                       const ChannelSelection& channels) override;
  std::unique_ptr<WriteTransaction> beginWrite() override;
  //! A write transaction whose BEGIN is sent now (for the creation's own statements).
  std::unique_ptr<WriteTransaction> beginWriteNow();

  std::string readOnlyReason() override { return readOnlyReason_; }
  //! Set when no server of the host list took writes and a read-only one was taken.
  void noWritableServer();
  ChangeSet changes() override;
  std::vector<std::string> upgrade() override;

  //! A node as the current transaction (or, outside one, the database) sees it.
  std::optional<NodeRow> findNodeNow(const std::string& path);
  //! Inserts a node row and its fields; throws NodeExists when the path is taken.
  std::int64_t insertNode(const std::string& path, std::optional<std::int64_t> parent,
                          bool isFolder, const std::string& description,
                          const FolderSpecification* spec);
  //! The statement that inserts an object with count values.
  const char* insertObjectSql(std::size_t count);
  //! A walk in the snapshot's transaction, after a path or whole.
  std::unique_ptr<WalkCursor> walk(bool ascending, const std::string* after);
  //! The next node of a walk's rows (columns::ValueWalk) in row, its fields read first when no
  //! walk has read them; false once q holds no row.
  bool walkRow(pg::RowStream& q, WalkRow& row);

  //! Before anything else is sent: a browse still streaming reads its rest and ends its
  //! transaction, and a lost connection is made again (nothing is pending on it).
  void settle();
  void streaming(PlainBrowse* b) { streaming_ = b; }
  PlainBrowse* streaming() const { return streaming_; }

  //! Runs a read; when the connection turns out lost at its start, connects again and runs it
  //! once more. A read has no effect, so making it twice is safe.
  template <typename F>
  auto reading(F f) -> decltype(f()) {
    settle();
    try {
      return f();
    } catch (const pg::ConnectionLost&) {
      conn_.reconnect();
      return f();
    }
  }

  pg::Connection& conn() { return conn_; }
  std::int64_t dbId() const { return dbId_; }

 private:
  void findReadOnly();
  void checkSchema();
  //! Creates (or replaces) the change notices' function and triggers, in the open transaction.
  void makeNotices();
  //! On a new session: listens to the change notices, or notes where the server's log is.
  void startFollowing();
  ChangeSet changesNow();
  void readNewFields();
  void readLateFields(std::int64_t id);

  pg::Connection conn_;
  std::string schema_;
  std::int64_t dbId_ = 0;
  RowReader reader_;
  // Every folder's fields the walks have read, kept across walks (nodes never change), and the
  // ids of the nodes they read: node ids come from a sequence, so a node may commit below an id
  // already read, and its fields are then read when a walk first reaches it.
  FieldRuns fields_;
  NodeIds known_;
  std::map<std::size_t, std::string> insertSql_;  // by payload size
  PlainBrowse* streaming_ = nullptr;              // the browse whose transaction is open, if any
  std::string readOnlyReason_;
  bool listen_ = false;  // whether this handle is followed (COOL_FOLLOW_MS above 0)
  // How other writers are followed on the current session (see startFollowing).
  struct Follow {
    std::uint64_t generation = 0;  // the session it was set up on
    bool hasNotices = false, listening = false;
    std::string logPosition;
  } follow_;
};

}  // namespace cool::detail
