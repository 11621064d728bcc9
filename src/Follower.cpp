/*
 * A timed loop that turns commits in the database into rebuilds of the published lists. Each pass
 * adds what changes() reports to the pending state, compares that with the lists under
 * conditionsMutex, and calls getConditions at the first difference. The pending state is dropped
 * only when a pass reaches its end.
 */
#include "Follower.h"

#include <exception>

#include "Console.h"
#include "Snapshot.h"
#include "conditions/Escape.h"

Follower::Follower(boost::shared_ptr<cool::IDatabase> db, std::chrono::milliseconds interval)
    : db_(std::move(db)), interval_(interval) {
  if (interval_.count() > 0) thread_ = std::thread([this] { run(); });
}

Follower::~Follower() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Follower::run() {
  std::unique_lock lock(stopMutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Released for the look, so that the destructor can set stopping_ meanwhile. The predicate is
    // tested before the next wait, so a notify sent during a look is not lost.
    lock.unlock();
    {
      // Never beside a command or a build: the lists and the database handle are theirs too.
      std::lock_guard lists(conditionsMutex);
      try {
        look();
        failure_.clear();
      } catch (const std::exception& e) {
        // Said once for a run of failures (a database down for a while); tried every interval.
        const std::string why = cond::escapedMessage(e.what());
        if (why != failure_) printLine("... following the database failed: " + why + "; retrying");
        failure_ = why;
      }
    }
    lock.lock();
  }
}

void Follower::look() {
  cool::DatabaseChanges c = db_->changes();
  unknown_ = unknown_ || c.unknown;
  // Merged, not assigned: paths left by a pass that threw are checked again here.
  changed_.insert(c.nodes.begin(), c.nodes.end());
  changed_.insert(c.folders.begin(), c.folders.end());
  if (!unknown_ && changed_.empty()) return;
  bool outdated = false;
  if (unknown_) {
    outdated = !listsMatchDatabase(*db_);
  } else {
    for (const std::string& path : changed_) {
      if ((outdated = listedEntryOutdated(*db_, path))) break;
    }
  }
  if (outdated) {
    printLine("");
    printLine("... the database was changed by another writer");
    printLine("");
    getConditions(db_);
  }
  unknown_ = false;
  changed_.clear();
}
