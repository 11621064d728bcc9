// The walk of a listing: a listing takes a read snapshot and streams its nodes, each with its
// first object, in the listing's order; the reads that follow it in that order (a folder, its
// first object) are answered from those rows instead of one query per node. A read out of its
// order, a write or the idle watchdog ends the walk, and every later read sees the current state.
#include <algorithm>
#include <bit>
#include <cstring>

#include "Handles.h"
#include "Path.h"
#include "Session.h"
#include "cool/Exception.h"

namespace cool::detail {

using locks::MutexLock;

namespace {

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

}  // namespace

NodeList listingHandle(SessionPtr session, std::uint64_t walk, bool ascending) {
  return NodeList(std::make_shared<Listing>(std::move(session), walk, ascending));
}

Session::~Session() {
  {
    MutexLock lock(mutex);
    stopping_ = true;
    endWalk();
  }
  wake_.notifyAll();
  if (watchdog_.joinable()) watchdog_.join();
}

std::uint64_t Session::list(bool ascending, const std::string* after) {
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

bool Session::listingNext(std::uint64_t& id, bool ascending, std::string& path) {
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

void Session::listingClosed(std::uint64_t id) {
  if (id != walkId_ || !listing_) return;
  listing_ = false;
  trim();
}

NodeList Session::wholeListing(std::uint64_t id, bool ascending) {
  listingClosed(id);
  if (snapshot_) return snapshot_->listPaths(ascending);
  return backend_->readSnapshot()->listPaths(ascending);
}

const NodeRow* Session::node(const std::string& path) {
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

void Session::takeFirst(const NodeRow& row, FirstHint& hint) {
  if (!walking_ || !hasCurrent_ || firstTaken_) return;
  WalkRow& current = rows_[at_];
  if (&current.node != &row) return;
  firstTaken_ = true;
  hint.walk = walkId_;
  hint.known = current.firstKnown;
  hint.row = std::move(current.first);
}

std::vector<ObjectRow> Session::browseRest(std::uint64_t walk, const NodeRow& folder,
                                           ValidityKey since, ValidityKey until,
                                           const ChannelSelection& channels,
                                           std::optional<std::pair<ChannelId, ValidityKey>> after) {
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

void Session::endWalk() {
  walkCursor_.reset();
  snapshot_.reset();
  walking_ = listing_ = hasCurrent_ = firstTaken_ = false;
  failed_ = nullptr;
  rows_.clear(0);
}

// A walk asks in byte order, so a path mostly shares its leading components with the one
// before: when that one was well formed, only the components after them are checked.
bool Session::validPath(const std::string& path) {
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
  lastValid_ = isValidPath(rest);
  lastChecked_.assign(path);
  return lastValid_;
}

// The walk's row for path when path is where the walk is or ahead of it in its order (the
// nodes before it are passed over), else nothing, and the walk ends.
WalkRow* Session::followWalk(const std::string& path) {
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
void Session::moveTo(std::size_t i) {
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
bool Session::read(bool ahead) {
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
void Session::release() {
  if (walkCursor_ || !snapshot_) return;
  if (walking_ && hasCurrent_ && at_ + 1 < rows_.end()) return;
  if (walking_ && !hasCurrent_ && rows_.end() > rows_.begin()) return;
  snapshot_.reset();
}

// Drops the rows before both the walk's and the listing's.
void Session::trim() {
  std::size_t keep = rows_.end();
  if (walking_ && hasCurrent_) keep = std::min(keep, at_);
  if (listing_) keep = std::min(keep, listed_);
  while (rows_.begin() < keep) rows_.popFront();
}

// On the watchdog thread: ends a walk that nobody has advanced for idleLimit_, so an
// abandoned walk cannot keep the database's read snapshot (and its history) for ever. The
// walk counts its steps rather than reading the clock at each.
void Session::watch() {
  MutexLock lock(mutex);
  std::uint64_t seen = steps_;
  while (!stopping_) {
    if (!snapshot_) {
      wake_.wait(mutex, [&]() REQUIRES(mutex) { return stopping_ || snapshot_ != nullptr; });
      seen = steps_;
      continue;
    }
    // Woken early by a listing or the end; a walk that was followed meanwhile counted steps.
    wake_.waitFor(mutex, idleLimit_, [&]() REQUIRES(mutex) { return stopping_ || steps_ != seen; });
    if (snapshot_ && steps_ == seen) endWalk();
    seen = steps_;
  }
}

}  // namespace cool::detail
