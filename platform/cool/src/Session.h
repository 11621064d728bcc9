// What every handle of one open database shares: the backend, the node cache, the walk of the
// latest listing (ListingWalk.cpp) and the open write batch (WriteBatch.cpp). A listing takes a
// read snapshot, and the reads that follow it in its order are answered from one streamed,
// set-based read of that snapshot instead of one query per node. Every call into the backend is
// made under the session's mutex, which every handle of the database takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Backend.h"
#include "NodeCache.h"
#include "RowRing.h"
#include "cool/ChannelSelection.h"
#include "cool/NodeList.h"
#include "cool/Settings.h"
#include "cool/Types.h"
#include "locks/Mutex.h"

namespace cool::detail {

//! What a walk knows of a folder's first object: nothing (the folder was not reached by a walk:
//! walk 0), that it has none or the object itself (known), or only that its snapshot can tell.
struct FirstHint {
  std::uint64_t walk = 0;  // the walk it came from
  bool known = false;
  std::optional<ObjectRow> row;
};

//! The state one open database's handles share. Every member function but the destructor
//! REQUIRES mutex; the watchdog thread of the walk takes it too.
class Session {
 public:
  Session(std::shared_ptr<Backend> backend, const Settings& settings)
      : backend_(std::move(backend)), idleLimit_(settings.snapshotIdle) {}
  //! Ends the walk and joins the watchdog.
  ~Session() EXCLUDES(mutex);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  locks::Mutex mutex;  // guards the session's state and every use of the backend

  //! The backend, for a call of the caller's own (a walk still open must be ended first).
  Backend& backend() REQUIRES(mutex) { return *backend_; }
  //! The shared copies of descriptions and specifications.
  Interner& interner() REQUIRES(mutex) { return interner_; }

  // The listing walk (ListingWalk.cpp).

  //! Starts a listing: a walk of a new snapshot, from the start or, for the rest of a listing
  //! whose walk ended early, after the path it gave last. Gives the walk's id.
  std::uint64_t list(bool ascending, const std::string* after) REQUIRES(mutex);
  //! The next path of the listing of walk id into path (which holds the path it gave before);
  //! false at its end. A listing whose walk ended first (a write, a read out of its order, the
  //! idle limit, another listing) goes on in a walk of its own, after the path it gave last.
  bool listingNext(std::uint64_t& id, bool ascending, std::string& path) REQUIRES(mutex);
  //! The listing of walk id is no longer read (destroyed, or read whole).
  void listingClosed(std::uint64_t id) REQUIRES(mutex);
  //! Every path of the listing of walk id: in its walk's snapshot while that is open (the very
  //! listing), else as the database holds it now.
  NodeList wholeListing(std::uint64_t id, bool ascending) REQUIRES(mutex);
  //! The node at path: from the walk when the call follows it, else as the database holds it
  //! now (the walk then ends). Nothing when there is no such node.
  const NodeRow* node(const std::string& path) REQUIRES(mutex);
  //! Moves into hint the walk's first object of the folder node() just gave as row, taken out of
  //! the walk (it is given once): known only while the walk is on that node. Otherwise hint
  //! stays as it is.
  void takeFirst(const NodeRow& row, FirstHint& hint) REQUIRES(mutex);
  //! The rest of a browse whose first object came from walk: read in that walk's state while
  //! it is open, else as the database is now (the walk then ends). Objects up to and including
  //! after (in the browse's order) are left out.
  std::vector<ObjectRow> browseRest(std::uint64_t walk, const NodeRow& folder, ValidityKey since,
                                    ValidityKey until, const ChannelSelection& channels,
                                    std::optional<std::pair<ChannelId, ValidityKey>> after)
      REQUIRES(mutex);
  //! Ends the walk, releasing its snapshot: every later read sees the current state, and a
  //! listing still being read goes on in a walk of its own.
  void endWalk() REQUIRES(mutex);
  //! Whether path is well formed, checked once for the calls in a row that ask about one path.
  bool validPath(const std::string& path) REQUIRES(mutex);

  // Writes and the batch (WriteBatch.cpp).

  //! A node just made: cached at once, or, inside a batch, once the batch is committed.
  void remember(const NodeRow& row) REQUIRES(mutex);
  //! Runs body (bool(WriteTransaction&), false to undo what it wrote) in a write transaction of
  //! its own, committed when body returns true, or, inside a batch, under a savepoint of the
  //! batch's transaction, kept when body returns true. Returns body's answer.
  template <typename F>
  bool write(F&& body) REQUIRES(mutex);
  //! Whether a batch (IDatabase::beginBatch) is open: one write transaction that the writes
  //! until the commit go into, each under a savepoint.
  bool inBatch() const REQUIRES(mutex) { return batch_ != nullptr; }
  //! Opens the batch; throws StorageError when one is open already.
  void beginBatch() REQUIRES(mutex);
  //! Commits the batch, which is over whatever happens; throws what broke it, if anything did.
  void commitBatch() REQUIRES(mutex);
  //! Rolls the batch back. Not an error if none is open.
  void abortBatch() REQUIRES(mutex);
  //! Opens a savepoint for one step of the batch. A batch whose savepoints failed is broken: its
  //! steps and its commit throw that failure.
  void openStep() REQUIRES(mutex);
  //! Keeps or undoes the step's writes. An undo that fails does not throw (the step's own error
  //! is on its way), but breaks the batch.
  void closeStep(bool keep) REQUIRES(mutex);
  //! Throws StorageError, saying what cannot be done, while a batch is open.
  void refuseInBatch(const char* what) REQUIRES(mutex);

 private:
  // How far a listing may be read ahead of the walk's reads before its rows stop being kept
  // for them.
  static constexpr std::size_t kListingAhead = 256;

  WalkRow* followWalk(const std::string& path) REQUIRES(mutex);
  void moveTo(std::size_t i) REQUIRES(mutex);
  bool read(bool ahead = false) REQUIRES(mutex);
  void release() REQUIRES(mutex);
  void trim() REQUIRES(mutex);
  void touched() REQUIRES(mutex) { ++steps_; }
  void watch() EXCLUDES(mutex);

  const std::shared_ptr<Backend> backend_;  // used under mutex
  const std::chrono::milliseconds idleLimit_;
  NodeCache cache_ GUARDED_BY(mutex);
  Interner interner_ GUARDED_BY(mutex);

  // The walk's snapshot, while its cursor has rows.
  std::unique_ptr<ReadSnapshot> snapshot_ GUARDED_BY(mutex);
  std::unique_ptr<WalkCursor> walkCursor_ GUARDED_BY(mutex);
  std::uint64_t walkId_ GUARDED_BY(mutex) = 0;  // counts walks
  bool walking_ GUARDED_BY(mutex) = false;      // reads follow the walk
  bool listing_ GUARDED_BY(mutex) = false;      // its listing is being read
  bool ascending_ GUARDED_BY(mutex) = true;
  bool hasCurrent_ GUARDED_BY(mutex) = false;
  bool firstTaken_ GUARDED_BY(mutex) = false;
  // The rows read and still needed, by their place in the walk: the one the walk is on (at_),
  // the next one, and those the listing (at listed_, the next it gives) has not yet given.
  RowRing rows_ GUARDED_BY(mutex);
  std::size_t at_ GUARDED_BY(mutex) = 0;
  std::size_t listed_ GUARDED_BY(mutex) = 0;
  std::exception_ptr failed_ GUARDED_BY(mutex);  // the error of the row read ahead
  std::uint64_t steps_ GUARDED_BY(mutex) = 0;    // calls that followed a walk, for the watchdog
  std::string lastChecked_ GUARDED_BY(mutex);    // the latest path checked for form, and the answer
  bool lastValid_ GUARDED_BY(mutex) = false;
  bool stopping_ GUARDED_BY(mutex) = false;
  std::unique_ptr<WriteTransaction> batch_ GUARDED_BY(mutex);  // the open batch's
  std::vector<NodeRow> made_ GUARDED_BY(mutex);       // nodes the batch made, cached at its commit
  std::vector<std::size_t> marks_ GUARDED_BY(mutex);  // made_'s size at each open step
  std::exception_ptr broken_ GUARDED_BY(mutex);       // what broke the batch, if anything did
  // The nodes found inside the batch, by path (node() answers from here).
  std::unordered_map<std::string, NodeRow> batchNodes_ GUARDED_BY(mutex);
  locks::CondVar wake_;
  std::thread watchdog_;  // started by the first listing, joined by the destructor
};

using SessionPtr = std::shared_ptr<Session>;

template <typename F>
bool Session::write(F&& body) {
  endWalk();
  if (!batch_) {
    auto tx = backend_->beginWrite();
    if (!body(*tx)) return false;
    tx->commit();
    return true;
  }
  openStep();
  bool keep = false;
  try {
    keep = body(*batch_);
  } catch (...) {
    closeStep(false);
    throw;
  }
  closeStep(keep);
  return keep;
}

}  // namespace cool::detail
