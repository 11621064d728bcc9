#include "Follower.h"

#include <exception>
#include <string>
#include <vector>

#include "Console.h"
#include "Objects.h"
#include "Snapshot.h"
#include "conditions/Escape.h"

Follower::Follower(boost::shared_ptr<cool::IDatabase> db, std::chrono::milliseconds interval,
                   ObjectTopics* objects)
    : db_(std::move(db)), interval_(interval), objects_(objects) {
  if (interval_.count() > 0) {
    // A command's change to the lists in memory takes what other writers changed until then.
    setOutsideChanges([this]() REQUIRES(conditionsMutex) {
      gather();
      return OutsideChanges{unknown_, std::vector<std::string>(changed_.begin(), changed_.end())};
    });
    thread_ = std::thread([this] { run(); });
  }
}

Follower::~Follower() {
  if (interval_.count() > 0) setOutsideChanges(nullptr);
  {
    const locks::MutexLock lock(stopMutex_);
    stopping_ = true;
  }
  wake_.notifyAll();
  if (thread_.joinable()) thread_.join();
}

void Follower::run() {
  for (;;) {
    {
      const locks::MutexLock lock(stopMutex_);
      if (wake_.waitFor(stopMutex_, interval_,
                        [this]() REQUIRES(stopMutex_) { return stopping_; })) {
        return;
      }
    }
    // Never beside a command or a build: the lists and the database handle are theirs too.
    const locks::MutexLock lists(conditionsMutex);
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
}

namespace {
// On a database that cannot say what changed (a replica, a schema without change notices), every
// write of anyone's makes the follower's look "unknown": the object topics are then all read
// again by a pass, at most once in this long.
constexpr std::chrono::seconds kPassInterval{10};
}  // namespace

void Follower::gather() {
  cool::DatabaseChanges c = db_->changes();
  unknown_ = unknown_ || c.unknown;
  passOwed_ = passOwed_ || c.unknown;
  changed_.insert(c.nodes.begin(), c.nodes.end());
  changed_.insert(c.folders.begin(), c.folders.end());
}

void Follower::look() {
  gather();
  if (objects_ != nullptr && passOwed_ &&
      std::chrono::steady_clock::now() - lastPass_ >= kPassInterval) {
    objects_->republishAll();
    passOwed_ = false;
    lastPass_ = std::chrono::steady_clock::now();
  }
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
    if (unknown_) {
      getConditions(db_);
    } else {
      updateLists(db_, std::vector<std::string>(changed_.begin(), changed_.end()));
    }
  }
  if (objects_ != nullptr && !unknown_) {
    objects_->changed(*db_, std::vector<std::string>(changed_.begin(), changed_.end()));
  }
  unknown_ = false;
  changed_.clear();
}
