// The handles the program sees, on top of a backend. The rules of a conditions database live
// here once for every backend: path syntax, the tree (folder sets hold nodes, folders hold
// objects), intervals, payloads, the single-version rule and read-only refusal. So does the
// walk: a listing takes a read snapshot, and the reads that follow it in its order are answered
// from one streamed, set-based read of that snapshot instead of one query per node.
#include <bit>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Backend.h"
#include "ConnectionString.h"
#include "NodeCache.h"
#include "Path.h"
#include "cool/DatabaseSvcFactory.h"
#include "cool/Exception.h"
#include "locks/Mutex.h"
#include "timestamp/Utc.h"

namespace cool {
namespace {

using detail::Backend;
using detail::NodeRow;
using detail::ObjectRow;
using detail::WalkRow;
using locks::CondVar;
using locks::Mutex;
using locks::MutexLock;

// The length of the prefix a and b share, compared a word at a time.
std::size_t sharedPrefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    const auto differ = [&](std::size_t at, std::size_t& shared) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + at, 8);
      std::memcpy(&y, b.data() + at, 8);
      if (x == y) return false;
      shared = at + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
      return true;
    };
    std::size_t shared = n;
    for (; i + 8 <= n; i += 8) {
      if (differ(i, shared)) return shared;
    }
    // The last word, overlapping the ones before: its bytes before i are known to match.
    if (i < n && n >= 8) differ(n - 8, shared);
    if (n >= 8) return shared;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// What a walk knows of a folder's first object: nothing (the folder was not reached by a walk:
// walk 0), that it has none or the object itself (known), or only that its snapshot can tell.
struct FirstHint {
  std::uint64_t walk = 0;  // the walk it came from
  bool known = false;
  std::optional<ObjectRow> row;
};

// The rows of a walk held in memory, by their place in the walk (0 for its first row), oldest
// first. Slots are reused, so rows keep their buffers from one node to the next.
class RowRing {
 public:
  std::size_t begin() const { return base_; }         // the place of the oldest row held
  std::size_t end() const { return base_ + count_; }  // one past the newest
  WalkRow& operator[](std::size_t place) { return slots_[(head_ + place - base_) & mask()]; }
  // The slot for the row at end(), held from now on.
  WalkRow& push() {
    if (count_ == slots_.size()) grow();
    ++count_;
    return (*this)[end() - 1];
  }
  void unpush() { --count_; }
  // Drops the oldest row; its slot keeps its buffers but not its payload.
  void popFront() {
    slots_[head_].first.reset();
    head_ = (head_ + 1) & mask();
    ++base_;
    --count_;
  }
  // Holds no row; the next one pushed is at place base.
  void clear(std::size_t base) {
    while (count_ > 0) popFront();
    base_ = base;
    count_ = 0;
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }
  void grow() {
    std::vector<WalkRow> bigger(std::max<std::size_t>(4, 2 * slots_.size()));
    for (std::size_t k = 0; k < count_; ++k) bigger[k] = std::move(slots_[(head_ + k) & mask()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<WalkRow> slots_;  // a power of two of them
  std::size_t head_ = 0, base_ = 0, count_ = 0;
};

// What every handle of one open database shares: the backend, the node cache and the walk of
// the latest listing. Every call into the backend is made under mutex.
class Session {
 public:
  Session(std::shared_ptr<Backend> backend, const Settings& settings)
      : backend_(std::move(backend)), idleLimit_(settings.snapshotIdle) {}

  ~Session() EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      stopping_ = true;
      endWalk();
    }
    wake_.notifyAll();
    if (watchdog_.joinable()) watchdog_.join();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Mutex mutex;  // guards the session's state and every use of the backend

  Backend& backend() REQUIRES(mutex) { return *backend_; }

  // Starts a listing: a walk of a new snapshot, from the start or, for the rest of a listing
  // whose walk ended early, after the path it gave last. Gives the walk's id.
  std::uint64_t list(bool ascending, const std::string* after) REQUIRES(mutex) {
    refuseInBatch("list the nodes");
    endWalk();
    snapshot_ = backend_->readSnapshot();
    walkCursor_ = snapshot_->walk(ascending, after);
    ++walkId_;
    ascending_ = ascending;
    walking_ = listing_ = true;
    rows_.clear(0);
    at_ = listed_ = 0;
    hasCurrent_ = read();
    if (hasCurrent_) read(true);  // one ahead: see moveTo
    touched();
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch(); });
    wake_.notifyAll();
    return walkId_;
  }

  // The next path of the listing of walk id into path (which holds the path it gave before);
  // false at its end. A listing whose walk ended first (a write, a read out of its order, the
  // idle limit, another listing) goes on in a walk of its own, after the path it gave last.
  bool listingNext(std::uint64_t& id, bool ascending, std::string& path) REQUIRES(mutex) {
    touched();
    if (id != walkId_ || !listing_) id = list(ascending, path.empty() ? nullptr : &path);
    if (listed_ == rows_.end() && !read()) {
      listing_ = false;
      trim();
      return false;
    }
    path.assign(rows_[listed_].node.path);
    ++listed_;
    // A listing read far ahead of the reads it is walked for: its rows are not kept for them.
    if (walking_ && hasCurrent_ && listed_ - at_ > kListingAhead) {
      walking_ = hasCurrent_ = false;
    }
    trim();
    release();
    return true;
  }

  // The listing of walk id is no longer read (destroyed, or read whole).
  void listingClosed(std::uint64_t id) REQUIRES(mutex) {
    if (id != walkId_ || !listing_) return;
    listing_ = false;
    trim();
  }

  // Every path of the listing of walk id: in its walk's snapshot while that is open (the very
  // listing), else as the database holds it now.
  NodeList wholeListing(std::uint64_t id, bool ascending) REQUIRES(mutex) {
    listingClosed(id);
    if (snapshot_) return snapshot_->listPaths(ascending);
    return backend_->readSnapshot()->listPaths(ascending);
  }

  // The node at path: from the walk when the call follows it, else as the database holds it
  // now (the walk then ends). Nothing when there is no such node.
  const NodeRow* node(const std::string& path) REQUIRES(mutex) {
    if (WalkRow* row = followWalk(path)) {
      // As a fresh read of it would: the walk stays on it and reads on past it.
      if (row->unreadable) throw UnsupportedSpecification(*row->unreadable);
      return &row->node;
    }
    if (const NodeRow* cached = cache_.find(path)) return cached;
    if (batch_) {
      // Seen by the batch's transaction alone until the commit: cached for the batch, and for
      // everyone once it is committed.
      if (const auto found = batchNodes_.find(path); found != batchNodes_.end()) {
        return &found->second;
      }
      auto row = batch_->findNode(path);
      if (!row) return nullptr;
      return &batchNodes_.emplace(path, std::move(*row)).first->second;
    }
    if (snapshot_) endWalk();  // a listing read on alone: the backend is used outside it
    auto row = backend_->findNode(path);
    if (!row) return nullptr;
    cache_.add(*row);
    return cache_.find(path);
  }

  // Moves into hint the walk's first object of the folder node() just gave as row, taken out of
  // the walk (it is given once): known only while the walk is on that node. Otherwise hint
  // stays as it is.
  void takeFirst(const NodeRow& row, FirstHint& hint) REQUIRES(mutex) {
    if (!walking_ || !hasCurrent_ || firstTaken_) return;
    WalkRow& current = rows_[at_];
    if (&current.node != &row) return;
    firstTaken_ = true;
    hint.walk = walkId_;
    hint.known = current.firstKnown;
    hint.row = std::move(current.first);
  }

  // The rest of a browse whose first object came from walk: read in that walk's state while
  // it is open, else as the database is now (the walk then ends). Objects up to and including
  // after (in the browse's order) are left out.
  std::vector<ObjectRow> browseRest(std::uint64_t walk, const NodeRow& folder, ValidityKey since,
                                    ValidityKey until, const ChannelSelection& channels,
                                    std::optional<std::pair<ChannelId, ValidityKey>> after)
      REQUIRES(mutex) {
    const bool inWalk = snapshot_ && walk == walkId_;
    if (!inWalk) {
      refuseInBatch("browse a folder");
      endWalk();
    }
    auto cursor = inWalk ? snapshot_->browse(folder, since, until, channels)
                         : backend_->browse(folder, since, until, channels);
    std::vector<ObjectRow> rows;
    for (ObjectRow row; cursor->next(row);) {
      if (!after || std::make_pair(row.channel, row.since) > *after) rows.push_back(std::move(row));
    }
    return rows;
  }

  // Ends the walk, releasing its snapshot: every later read sees the current state, and a
  // listing still being read goes on in a walk of its own.
  void endWalk() REQUIRES(mutex) {
    walkCursor_.reset();
    snapshot_.reset();
    walking_ = listing_ = hasCurrent_ = firstTaken_ = false;
    failed_ = nullptr;
    rows_.clear(0);
  }

  // A node just made: cached at once, or, inside a batch, once the batch is committed.
  void remember(const NodeRow& row) REQUIRES(mutex) {
    if (batch_) {
      made_.push_back(row);
    } else {
      cache_.add(row);
    }
  }

  // Runs body (bool(WriteTransaction&), false to undo what it wrote) in a write transaction of
  // its own, committed when body returns true, or, inside a batch, under a savepoint of the
  // batch's transaction, kept when body returns true. Returns body's answer.
  template <typename F>
  bool write(F&& body) REQUIRES(mutex) {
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

  // The batch (IDatabase::beginBatch): one write transaction that the writes until the commit
  // go into, each under a savepoint.
  bool inBatch() const REQUIRES(mutex) { return batch_ != nullptr; }
  void beginBatch() REQUIRES(mutex) {
    if (batch_) {
      throw StorageError("a write batch is already open on this database handle: commit it first");
    }
    endWalk();
    batch_ = backend_->beginWrite();
    broken_ = nullptr;
    made_.clear();
    marks_.clear();
  }
  void commitBatch() REQUIRES(mutex) {
    // Whatever happens, the batch is over: a failed commit rolls its transaction back.
    std::unique_ptr<detail::WriteTransaction> tx = std::move(batch_);
    std::vector<NodeRow> made = std::exchange(made_, {});
    marks_.clear();
    const std::exception_ptr broken = std::exchange(broken_, nullptr);
    std::unordered_map<std::string, NodeRow> found = std::exchange(batchNodes_, {});
    if (!tx) throw StorageError("this write batch is over: it was committed or rolled back");
    if (broken) std::rethrow_exception(broken);
    tx->commit();
    for (const NodeRow& row : made) cache_.add(row);
    for (const auto& [path, row] : found) cache_.add(row);
  }
  void abortBatch() REQUIRES(mutex) {
    batch_.reset();
    made_.clear();
    marks_.clear();
    broken_ = nullptr;
    batchNodes_.clear();
  }
  // Opens a savepoint for one step of the batch. A batch whose savepoints failed is broken: its
  // steps and its commit throw that failure.
  void openStep() REQUIRES(mutex) {
    if (!batch_) throw StorageError("this write batch is over: it was committed or rolled back");
    if (broken_) std::rethrow_exception(broken_);
    try {
      batch_->savepoint();
    } catch (...) {
      broken_ = std::current_exception();
      throw;
    }
    marks_.push_back(made_.size());
  }
  // Keeps or undoes the step's writes. An undo that fails does not throw (the step's own error
  // is on its way), but breaks the batch.
  void closeStep(bool keep) REQUIRES(mutex) {
    if (!batch_ || marks_.empty()) return;
    if (!keep) {
      made_.resize(marks_.back());  // the nodes it made are gone
      batchNodes_.clear();          // and may have been looked up
    }
    marks_.pop_back();
    try {
      if (keep) {
        batch_->releaseSavepoint();
      } else {
        batch_->rollbackToSavepoint();
      }
    } catch (...) {
      broken_ = std::current_exception();
      if (keep) throw;
    }
  }
  void refuseInBatch(const char* what) REQUIRES(mutex) {
    if (batch_) {
      throw StorageError(std::string("cannot ") + what +
                         " while a write batch is open on this handle: commit it first");
    }
  }

  // Whether path is well formed, checked once for the calls in a row that ask about one path.
  // A walk asks in byte order, so a path mostly shares its leading components with the one
  // before: when that one was well formed, only the components after them are checked.
  bool validPath(const std::string& path) REQUIRES(mutex) {
    const std::size_t shared = sharedPrefix(path, lastChecked_);
    if (shared == path.size() && shared == lastChecked_.size()) return lastValid_;
    std::string_view rest = path;
    if (lastValid_ && shared > 0) {
      // path[slash] is a '/' in both: what comes before it is whole components of the last path.
      const std::size_t slash = rest.rfind('/', shared - 1);
      if (slash != std::string_view::npos && slash > 0 && path.size() - slash >= 2) {
        rest.remove_prefix(slash);
      }
    }
    lastValid_ = detail::isValidPath(rest);
    lastChecked_.assign(path);
    return lastValid_;
  }
  detail::Interner& interner() REQUIRES(mutex) { return interner_; }

 private:
  // How far a listing may be read ahead of the walk's reads before its rows stop being kept
  // for them.
  static constexpr std::size_t kListingAhead = 256;

  // The walk's row for path when path is where the walk is or ahead of it in its order (the
  // nodes before it are passed over), else nothing, and the walk ends.
  WalkRow* followWalk(const std::string& path) REQUIRES(mutex) {
    if (!walking_) return nullptr;
    touched();
    if (hasCurrent_ && rows_[at_].node.path == path) return &rows_[at_];
    for (std::size_t i = hasCurrent_ ? at_ + 1 : rows_.begin();; ++i) {
      if (i == rows_.end() && !read()) break;
      WalkRow& row = rows_[i];
      if (row.node.path == path) {
        moveTo(i);
        return &rows_[at_];
      }
      const bool before = ascending_ ? row.node.path < path : row.node.path > path;
      if (!before) break;
      moveTo(i);  // passed over
    }
    endWalk();
    return nullptr;
  }

  // Puts the walk on row i and drops the rows nobody needs now. The walk reads one row past
  // the one it is on, so the snapshot is released as soon as the last node has been read,
  // even if nobody asks about it.
  void moveTo(std::size_t i) REQUIRES(mutex) {
    if (listing_) {
      // The rows passed over stay for the listing, which needs only their paths.
      for (std::size_t k = std::max(hasCurrent_ ? at_ : i, listed_); k < i; ++k) {
        rows_[k].first.reset();
      }
    }
    at_ = i;
    hasCurrent_ = true;
    firstTaken_ = false;
    trim();
    if (rows_.end() <= at_ + 1) read(true);
    release();
  }

  // Reads the next row of the walk into the rows held; false once there is none. A row that
  // cannot be read (a broken specification, a lost connection) ends the walk and its error
  // passes to the call that needs the row; a row read ahead keeps its error until then.
  bool read(bool ahead = false) REQUIRES(mutex) {
    if (failed_) {
      const std::exception_ptr failure = failed_;
      endWalk();
      std::rethrow_exception(failure);
    }
    if (!walkCursor_) return false;
    try {
      if (walkCursor_->next(rows_.push())) return true;
    } catch (...) {
      rows_.unpush();
      if (!ahead) {
        endWalk();
        throw;
      }
      failed_ = std::current_exception();
      return false;
    }
    rows_.unpush();
    walkCursor_.reset();
    release();
    return false;
  }

  // Releases the walk's snapshot once its rows are all read and the reads have reached the
  // last of them (or no longer follow it): a listing read to its end alone does not, so the
  // reads after it are still answered in the listing's state until the idle limit.
  void release() REQUIRES(mutex) {
    if (walkCursor_ || !snapshot_) return;
    if (walking_ && hasCurrent_ && at_ + 1 < rows_.end()) return;
    if (walking_ && !hasCurrent_ && rows_.end() > rows_.begin()) return;
    snapshot_.reset();
  }

  // Drops the rows before both the walk's and the listing's.
  void trim() REQUIRES(mutex) {
    std::size_t keep = rows_.end();
    if (walking_ && hasCurrent_) keep = std::min(keep, at_);
    if (listing_) keep = std::min(keep, listed_);
    while (rows_.begin() < keep) rows_.popFront();
  }

  void touched() REQUIRES(mutex) { ++steps_; }

  // On the watchdog thread: ends a walk that nobody has advanced for idleLimit_, so an
  // abandoned walk cannot keep the database's read snapshot (and its history) for ever. The
  // walk counts its steps rather than reading the clock at each.
  void watch() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    std::uint64_t seen = steps_;
    while (!stopping_) {
      if (!snapshot_) {
        wake_.wait(mutex, [&]() REQUIRES(mutex) { return stopping_ || snapshot_ != nullptr; });
        seen = steps_;
        continue;
      }
      // Woken early by a listing or the end; a walk that was followed meanwhile counted steps.
      wake_.waitFor(mutex, idleLimit_,
                    [&]() REQUIRES(mutex) { return stopping_ || steps_ != seen; });
      if (snapshot_ && steps_ == seen) endWalk();
      seen = steps_;
    }
  }

  const std::shared_ptr<Backend> backend_;  // used under mutex
  const std::chrono::milliseconds idleLimit_;
  detail::NodeCache cache_ GUARDED_BY(mutex);
  detail::Interner interner_ GUARDED_BY(mutex);

  // The walk's snapshot, while its cursor has rows.
  std::unique_ptr<detail::ReadSnapshot> snapshot_ GUARDED_BY(mutex);
  std::unique_ptr<detail::WalkCursor> walkCursor_ GUARDED_BY(mutex);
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
  std::unique_ptr<detail::WriteTransaction> batch_ GUARDED_BY(mutex);  // the open batch's
  std::vector<NodeRow> made_ GUARDED_BY(mutex);       // nodes the batch made, cached at its commit
  std::vector<std::size_t> marks_ GUARDED_BY(mutex);  // made_'s size at each open step
  std::exception_ptr broken_ GUARDED_BY(mutex);       // what broke the batch, if anything did
  // The nodes found inside the batch, by path (node() answers from here).
  std::unordered_map<std::string, NodeRow> batchNodes_ GUARDED_BY(mutex);
  CondVar wake_;
  std::thread watchdog_;  // started by the first listing, joined by the destructor
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace

namespace detail {
// Builds the payload of an object read from its values, moved in rather than set one by one.
struct RecordAccess {
  static Record make(std::shared_ptr<const RecordSpecification> spec,
                     std::vector<Record::Value>&& values) {
    return Record(std::move(spec), std::move(values));
  }
};
}  // namespace detail

namespace {

// A listing as the walk reads it (NodeList::Source).
class Listing : public NodeList::Source {
 public:
  Listing(SessionPtr session, std::uint64_t walk, bool ascending)
      : session_(std::move(session)), walk_(walk), ascending_(ascending) {}
  ~Listing() override {
    MutexLock lock(session_->mutex);
    session_->listingClosed(walk_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool next(std::string& path) override {
    MutexLock lock(session_->mutex);
    return session_->listingNext(walk_, ascending_, path);
  }
  NodeList whole() override {
    MutexLock lock(session_->mutex);
    return session_->wholeListing(walk_, ascending_);
  }

 private:
  SessionPtr session_;
  std::uint64_t walk_;  // the walk it is read from
  bool ascending_;
};

class Folder;

class Object : public IObject {
 public:
  // Takes row's insertion time and values.
  Object(ObjectRow&& row, std::shared_ptr<const RecordSpecification> spec)
      : since_(row.since),
        until_(row.until),
        channel_(row.channel),
        insertionTime_(std::move(row.insertionTime)),
        payload_(detail::RecordAccess::make(std::move(spec), std::move(row.values))) {}
  ValidityKey since() const override { return since_; }
  ValidityKey until() const override { return until_; }
  ChannelId channelId() const override { return channel_; }
  const std::string& insertionTime() const override { return insertionTime_; }
  const IRecord& payload() const override { return payload_; }

 private:
  ValidityKey since_, until_;
  ChannelId channel_;
  std::string insertionTime_;
  Record payload_;
};

// Iterates a browse. A folder reached by a walk gives its first object from the walk; the
// objects after it, if asked for, are read from the database as it is now.
class ObjectIterator : public IObjectIterator {
 public:
  // Iterates a browse of folder, taking first (which is left empty). The iterator of a browse
  // answered from the walk lives in its folder's block (owner null: its handle shares the
  // folder's, see Folder), and so does the walk's object it gives; any other keeps the folder's
  // handle in owner.
  ObjectIterator(Folder& folder, boost::shared_ptr<const IFolder> owner, ValidityKey since,
                 ValidityKey until, ChannelSelection channels, FirstHint& first);

  IObjectPtr next() override;

 private:
  // The folder's payload specification, shared with the folder's row.
  std::shared_ptr<const RecordSpecification> payloadSpec() const {
    return {folder_.spec, &folder_.spec->payloadSpecification()};
  }

  Folder& block_;                           // the folder handle
  boost::shared_ptr<const IFolder> owner_;  // holds block_, unless the iterator lives in it
  Session& session_;
  const NodeRow& folder_;  // block_'s row
  ValidityKey since_, until_;
  ChannelSelection channels_;
  FirstHint first_;                                         // from the walk, until given
  std::optional<std::pair<ChannelId, ValidityKey>> given_;  // the walk's object, once given
  std::vector<ObjectRow> rest_;                             // the objects after it
  bool restRead_ = false;
  std::size_t next_ = 0;
  std::unique_ptr<detail::ObjectCursor> cursor_;  // a browse not reached by a walk
  bool done_ = false;
  std::optional<Object> object_;  // the walk's object, given from the folder's block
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

std::string describe(const RecordSpecification& spec) {
  std::string out;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (i > 0) out += ", ";
    out += spec[i].name + ":" + StorageType::name(spec[i].type);
  }
  return out.empty() ? "none" : out;
}

// A folder handle. A walk makes one per folder, browses it once and takes its first object: the
// iterator of that browse and that object live in the folder's own block (one allocation per
// folder), their handles sharing the folder's, so each keeps the others until the last is let go.
class Folder : public IFolder, public boost::enable_shared_from_this<Folder> {
 public:
  Folder(SessionPtr session, const NodeRow& row, std::shared_ptr<const std::string> readOnly)
      : session_(std::move(session)), row_(row), readOnly_(std::move(readOnly)) {}

  // Where the walk that found this folder puts its first object (Session::takeFirst).
  FirstHint& first() { return first_; }
  Session& session() const { return *session_; }
  const NodeRow& row() const { return row_; }

  const std::string& fullPath() const override { return row_.path; }
  const std::string& description() const override { return *row_.description; }
  const FolderSpecification& folderSpecification() const override { return *row_.spec; }

  IObjectIteratorPtr browseObjects(ValidityKey since, ValidityKey until,
                                   const ChannelSelection& channels,
                                   const std::string& tag) override {
    checkTag(tag);
    if (since > until) checkInterval(since, until, true);
    // The walk's first object answers only the browse it was read for, and only once.
    const bool whole = since == ValidityKeyMin && until == ValidityKeyMax &&
                       channels.allChannels() &&
                       channels.order() == ChannelSelection::channelBeforeSince;
    if (whole && first_.walk != 0) {
      // Read whole, with its objects, once the walk's first is given: no cursor stays open.
      browse_.emplace(*this, nullptr, since, until, channels, first_);
      return IObjectIteratorPtr(shared_from_this(), &*browse_);
    }
    FirstHint none;
    return boost::make_shared<ObjectIterator>(*this, shared_from_this(), since, until, channels,
                                              none);
  }

  IObjectIteratorPtr latestObjects(const ChannelSelection& channels) override;

  void storeObject(ValidityKey since, ValidityKey until, const IRecord& payload, ChannelId channel,
                   const std::string& tag) override {
    const NodeRow& row = row_;
    if (readOnly_ != nullptr) {
      throw ReadOnlyDatabase("cannot store into '" + row.path + "': " + *readOnly_);
    }
    checkInterval(since, until, false);
    checkTag(tag);
    const RecordSpecification& expected = row.spec->payloadSpecification();
    if (!(payload.specification() == expected)) {
      throw InvalidPayload("cannot store into '" + row.path + "': the payload's fields (" +
                           describe(payload.specification()) + ") differ from the folder's (" +
                           describe(expected) + ")");
    }
    const auto* record = dynamic_cast<const Record*>(&payload);
    if (record == nullptr) {
      // Only a Record gives its values without a lossy round trip through text.
      throw InvalidPayload("cannot store into '" + row.path +
                           "': the payload must be a cool::Record");
    }
    std::vector<Record::Value> values;
    values.reserve(expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) values.push_back(record->value(i));

    MutexLock lock(session_->mutex);
    session_->write([&](detail::WriteTransaction& tx) {
      // The single-version rule: a channel only grows forward, and a new object closes the
      // latest one where it starts.
      if (const auto latest = tx.latestObject(row.id, channel)) {
        if (since <= latest->since) {
          throw InsertionIntoPast("cannot store into '" + row.path + "' channel " +
                                      std::to_string(channel) + " from key " +
                                      std::to_string(since) + ": its latest object starts at key " +
                                      std::to_string(latest->since) +
                                      ", and a single-version folder only grows forward",
                                  since, latest->since);
        }
        if (latest->until > since) tx.setUntil(latest->objectId, since);
      }
      tx.insertObject(row.id, channel, since, until,
                      timestamp::utcNow(timestamp::Precision::Microseconds), values);
      return true;
    });
  }

 private:
  SessionPtr session_;
  NodeRow row_;      // read by the folder's iterators, which keep the folder
  FirstHint first_;  // from the walk that found this folder, until browsed
  std::shared_ptr<const std::string> readOnly_;  // why it cannot be written, or null
  std::optional<ObjectIterator> browse_;         // the browse answered from the walk
};

ObjectIterator::ObjectIterator(Folder& folder, boost::shared_ptr<const IFolder> owner,
                               ValidityKey since, ValidityKey until, ChannelSelection channels,
                               FirstHint& first)
    : block_(folder),
      owner_(std::move(owner)),
      session_(folder.session()),
      folder_(folder.row()),
      since_(since),
      until_(until),
      channels_(channels),
      first_(std::move(first)) {
  first = FirstHint{};
  done_ = first_.known && !first_.row;  // the walk saw no object
}

IObjectPtr ObjectIterator::next() {
  if (done_) return {};
  if (first_.row) {
    // The walk's object: the iterator's own, given without the session.
    given_ = std::make_pair(first_.row->channel, first_.row->since);
    IObjectPtr object;
    if (owner_) {
      object = boost::make_shared<Object>(std::move(*first_.row), payloadSpec());
    } else {
      object_.emplace(std::move(*first_.row), payloadSpec());
      object = IObjectPtr(block_.shared_from_this(), &*object_);
    }
    first_.row.reset();
    return object;
  }
  MutexLock lock(session_.mutex);
  if (first_.walk != 0) {
    // Past the walk's first object, or a folder whose first object the walk could not tell:
    // the browse in the walk's state while it lasts.
    if (!restRead_) {
      rest_ = session_.browseRest(first_.walk, folder_, since_, until_, channels_, given_);
      restRead_ = true;
    }
    if (next_ < rest_.size()) {
      return boost::make_shared<Object>(std::move(rest_[next_++]), payloadSpec());
    }
    done_ = true;
    return {};
  }
  if (!cursor_) {
    session_.refuseInBatch("browse a folder");
    session_.endWalk();
    cursor_ = session_.backend().browse(folder_, since_, until_, channels_);
  }
  if (ObjectRow row; cursor_->next(row)) {
    return boost::make_shared<Object>(std::move(row), payloadSpec());
  }
  cursor_.reset();
  done_ = true;
  return {};
}

// Each channel's latest object of a folder, read when first asked for; keeps the folder.
class LatestIterator : public IObjectIterator {
 public:
  LatestIterator(boost::shared_ptr<Folder> folder, ChannelSelection channels)
      : folder_(std::move(folder)), channels_(channels) {}

  IObjectPtr next() override {
    Session& session = folder_->session();
    MutexLock lock(session.mutex);
    if (!cursor_) {
      session.refuseInBatch("browse a folder");
      session.endWalk();
      cursor_ = session.backend().latest(folder_->row(), channels_);
    }
    if (ObjectRow row; cursor_->next(row)) {
      const NodeRow& folder = folder_->row();
      return boost::make_shared<Object>(std::move(row),
                                        std::shared_ptr<const RecordSpecification>(
                                            folder.spec, &folder.spec->payloadSpecification()));
    }
    return {};
  }

 private:
  boost::shared_ptr<Folder> folder_;
  ChannelSelection channels_;
  std::unique_ptr<detail::ObjectCursor> cursor_;
};

IObjectIteratorPtr Folder::latestObjects(const ChannelSelection& channels) {
  return boost::make_shared<LatestIterator>(shared_from_this(), channels);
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
    detail::ChangeSet c = session_->backend().changes();
    DatabaseChanges out;
    out.unknown = c.unknown;
    out.nodes = std::move(c.nodes);
    out.folders = std::move(c.folders);
    return out;
  }

  NodeList listAllNodes(bool ascending) override {
    MutexLock lock(session_->mutex);
    const std::uint64_t walk = session_->list(ascending, nullptr);
    return NodeList(std::make_shared<Listing>(session_, walk, ascending));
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
    if (!session_->validPath(path)) detail::validatePath(path);  // throws, naming the fault
    const NodeRow* row = session_->node(path);
    if (row == nullptr) throw NodeNotFound("no folder at '" + path + "'");
    if (!row->isFolder) throw NodeNotFound("'" + path + "' is a folder set, not a folder");
    auto folder = boost::make_shared<Folder>(session_, *row, writeRefusal_);
    session_->takeFirst(*row, folder->first());
    return folder;
  }

  IFolderPtr createFolder(const std::string& path, const FolderSpecification& spec,
                          const std::string& description, bool createParents) override {
    checkWritable(path);
    if (spec.versioningMode() != FolderVersioning::SINGLE_VERSION) {
      throw UnsupportedSpecification("cannot create folder '" + path + "': versioning mode " +
                                     std::to_string(spec.versioningMode()) +
                                     " is not supported (only single-version, 0)");
    }
    NodeRow row = createNode(path, true, description, &spec, createParents);
    return boost::make_shared<Folder>(session_, row, writeRefusal_);
  }

  void createFolderSet(const std::string& path, const std::string& description,
                       bool createParents) override {
    checkWritable(path);
    createNode(path, false, description, nullptr, createParents);
  }

  std::unique_ptr<IWriteBatch> beginBatch() override;

 private:
  void checkWritable(const std::string& path) {
    if (readOnly_) {
      throw ReadOnlyDatabase("cannot create '" + detail::printable(path) + "': " + readOnlyReason_);
    }
    detail::validatePath(path);
    if (path == "/") throw NodeExists("cannot create '/': the root folder set always exists");
  }

  // Creates the node and, with createParents, its missing parent folder sets, in one
  // transaction. Another writer may create one of those parents, or the node itself, meanwhile:
  // the transaction is then made again, on what that writer left.
  NodeRow createNode(const std::string& path, bool isFolder, const std::string& description,
                     const FolderSpecification* spec, bool createParents) {
    const char* kind = isFolder ? "folder" : "folder set";
    MutexLock lock(session_->mutex);
    for (int attempt = 1;; ++attempt) {
      NodeRow row;
      const bool made = session_->write([&](detail::WriteTransaction& tx) {
        if (const auto existing = tx.findNode(path)) {
          throw NodeExists("cannot create " + std::string(kind) + " '" + path + "': a " +
                           (existing->isFolder ? "folder" : "folder set") +
                           " already exists there");
        }
        // Up to the nearest existing ancestor, remembering the missing ones.
        std::vector<std::string> missing;
        std::string parent = detail::parentPath(path);
        std::optional<NodeRow> ancestor;
        while (!(ancestor = tx.findNode(parent))) {
          if (!createParents) {
            throw NodeNotFound("cannot create '" + path + "': its parent folder set '" + parent +
                               "' does not exist (ask for parents to be created)");
          }
          missing.push_back(parent);
          parent = detail::parentPath(parent);
        }
        if (ancestor->isFolder) {
          throw InvalidPath("cannot create '" + path + "': '" + ancestor->path +
                            "' is a folder, and folders hold no nodes");
        }
        std::int64_t parentId = ancestor->id;
        try {
          for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            parentId = tx.insertNode(*it, parentId, false, "", nullptr);
          }
          row.id = tx.insertNode(path, parentId, isFolder, description, spec);
        } catch (const NodeExists&) {
          if (attempt == 3) throw;
          return false;  // undone, and made again on what the other writer left
        }
        return true;
      });
      if (!made) continue;
      row.path = path;
      row.isFolder = isFolder;
      row.description = session_->interner().description(description);
      if (isFolder) {
        detail::Interner::Spec fields;
        fields.start(spec->versioningMode());
        const RecordSpecification& payload = spec->payloadSpecification();
        for (std::size_t i = 0; i < payload.size(); ++i)
          fields.add(payload[i].name, payload[i].type);
        row.spec = fields.finish(session_->interner());
      }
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

// The batch's transaction lives in the session; this handle ends it.
class WriteBatch : public IWriteBatch {
 public:
  explicit WriteBatch(SessionPtr session) : session_(std::move(session)) {}
  ~WriteBatch() override {
    if (done_) return;
    MutexLock lock(session_->mutex);
    session_->abortBatch();
  }
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  void step(const std::function<void()>& writes) override {
    {
      MutexLock lock(session_->mutex);
      session_->openStep();
    }
    try {
      writes();
    } catch (...) {
      MutexLock lock(session_->mutex);
      session_->closeStep(false);
      throw;
    }
    MutexLock lock(session_->mutex);
    session_->closeStep(true);
  }

  void commit() override {
    MutexLock lock(session_->mutex);
    done_ = true;
    session_->commitBatch();
  }

 private:
  SessionPtr session_;
  bool done_ = false;
};

std::unique_ptr<IWriteBatch> Database::beginBatch() {
  if (readOnly_) throw ReadOnlyDatabase("cannot begin a write batch: " + readOnlyReason_);
  MutexLock lock(session_->mutex);
  session_->beginBatch();
  return std::make_unique<WriteBatch>(session_);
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
    const auto cs = detail::ConnectionString::parse(connectString);
    const detail::BackendKind& kind = detail::backendKind(cs);
    cs.required("dbname");
    return kind.open(cs, Settings::fromEnv(), false)->upgrade();
  }

 private:
  static IDatabasePtr connect(const std::string& text, const Settings& settings, bool readOnly,
                              bool create) {
    const auto cs = detail::ConnectionString::parse(text);
    const detail::BackendKind& kind = detail::backendKind(cs);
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

IDatabaseSvc& DatabaseSvcFactory::databaseService() {
  static DatabaseSvc service;
  return service;
}

}  // namespace cool
