// The follower: keeps the published lists true to the database whoever writes it. Every
// interval it asks the database what was committed since its last look (IDatabase::changes,
// cheap when nothing was), checks only what changed against the lists, and rebuilds them
// through getConditions, with a line saying so, when one listed entry is no longer true.
// Nothing is printed or published while nothing listed changed; the outside writes of one
// interval give one rebuild. The folders that gained objects get their object topics published.
#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "Snapshot.h"
#include "cool/IDatabase.h"
#include "locks/Mutex.h"

class ObjectTopics;

class Follower {
 public:
  //! Starts following db on a thread of its own, every interval (nothing when it is 0); with
  //! objects (which must outlive the follower), the changed folders' object topics follow too.
  Follower(boost::shared_ptr<cool::IDatabase> db, std::chrono::milliseconds interval,
           ObjectTopics* objects = nullptr);
  //! Stops: waits for a look in progress to end.
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

 private:
  void run();
  //! One look.
  void look() REQUIRES(conditionsMutex);
  //! Adds what the database says changed since the last call to what is to check.
  void gather() REQUIRES(conditionsMutex);

  boost::shared_ptr<cool::IDatabase> db_;
  std::chrono::milliseconds interval_;
  ObjectTopics* objects_;
  // What changed and was not yet checked (kept over a look that failed).
  bool unknown_ GUARDED_BY(conditionsMutex) = false;
  std::set<std::string> changed_ GUARDED_BY(conditionsMutex);
  // The last failure printed, until a look succeeds.
  std::string failure_ GUARDED_BY(conditionsMutex);
  // An unknown change not yet followed by a pass of the object topics.
  bool passOwed_ GUARDED_BY(conditionsMutex) = false;
  std::chrono::steady_clock::time_point lastPass_ GUARDED_BY(conditionsMutex){};
  locks::Mutex stopMutex_;
  locks::CondVar wake_;
  bool stopping_ GUARDED_BY(stopMutex_) = false;
  std::thread thread_;
};
