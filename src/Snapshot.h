// The conditions snapshot: every node path of the database with the condition name its folder
// holds, published as two lists of NUL-ended entries, "FOLDERS_SERVICE" and
// "CONDITIONS_SERVICE". Builds never overlap: they run on the main thread before the server
// starts, then on the publish/subscribe layer's command thread (a command's handler) or on
// the follower's thread (Follower.h), and each of those holds conditionsMutex for the whole of
// its handling; so does every other call below (clang's -Wthread-safety checks it).
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cool/IDatabase.h"
#include "dim/DimServer.h"
#include "locks/Mutex.h"

//! Held by whoever builds, checks or changes the lists: a command's handler for the whole
//! command, the follower for each look at the database, the start-up for its build.
extern locks::Mutex conditionsMutex;

// The snapshot state: the current lists and their lengths in bytes (null and 0 before the first
// build). The buffers belong to the state; each build replaces them. These names, and those of
// the two services and getConditions, are the server's design: keep them.
extern char* folders GUARDED_BY(conditionsMutex);
extern int sizeFldr GUARDED_BY(conditionsMutex);
extern char* conditions GUARDED_BY(conditionsMutex);
extern int sizeCond GUARDED_BY(conditionsMutex);

// The two snapshot services, made during static initialisation over the empty state; updated
// in the order of the builds.
extern DimService foldersService GUARDED_BY(conditionsMutex);
extern DimService conditionsService GUARDED_BY(conditionsMutex);

//! What a rebuild after the start prints: "Conditions DB: " and a line per node as the start-up
//! does (full), or one line with the counts and the time taken (summary).
enum class RebuildConsole { full, summary };
//! Sets what rebuilds print from now on (full until then); the first build always prints whole.
void setRebuildConsole(RebuildConsole console);

//! Builds the snapshot from db, prints its console lines, installs and publishes it, then frees
//! the previous lists. A database error passes through and leaves the previous snapshot in place.
//! Lists larger than the network carries are installed but not published: the services keep the
//! lists published before, and listsHeldBack() says why. A folder this build cannot read is
//! listed with "-" and a line.
void getConditions(boost::shared_ptr<cool::IDatabase> db) REQUIRES(conditionsMutex);

//! Makes the lists true about the nodes at paths (stored into, or changed by another writer)
//! and the folder sets above them: entries added or renamed in the lists in memory, with the
//! bytes and console lines a walk would give, published as getConditions does, with the change
//! on the changes topic; nothing published when the lists already tell the truth. Falls back to
//! getConditions where only a walk can tell (a node gone, lists not in byte order or held back).
void updateLists(boost::shared_ptr<cool::IDatabase> db, const std::vector<std::string>& paths)
    REQUIRES(conditionsMutex);

//! What other writers changed since the lists were last made true about it: the nodes, or
//! unknown when that cannot be told.
struct OutsideChanges {
  bool unknown = true;
  std::vector<std::string> paths;
};
//! Where updateLists learns what other writers changed, so that the lists it changes in memory
//! hold those changes too (the follower, while it runs); without one, updateLists walks the
//! database, which another writer may have changed. Takes conditionsMutex.
void setOutsideChanges(std::function<OutsideChanges()> source) EXCLUDES(conditionsMutex);

//! After the start: tells readers following the changes to take the whole lists (this run's
//! revisions follow none of another's).
void announceLists() REQUIRES(conditionsMutex);

//! The lists a walk of db gives now (folders, conditions), for checks; prints nothing.
std::pair<std::string, std::string> walkLists(cool::IDatabase& db) REQUIRES(conditionsMutex);

//! True when the lists are wrong about the node at path as db holds it now: a node not listed,
//! or a folder whose first object names another condition than the listed one.
bool listedEntryOutdated(cool::IDatabase& db, const std::string& path) REQUIRES(conditionsMutex);

//! Why the lists are not published ("" when they are): larger than the network carries (made so
//! by another writer); the services then keep the lists published before.
std::string listsHeldBack() REQUIRES(conditionsMutex);

//! Bytes that stores checked by listsWouldOverflow add to the lists before they are rebuilt.
struct ListGrowth {
  std::size_t folders = 0, conditions = 0;
};

//! Why storing text into folder (channel 0) must be refused, before anything is stored: with it
//! either list would be larger than the network carries; "" when it fits. growth: what the stores
//! checked before it and not yet listed add (a batch's), to which this store's is added.
std::string listsWouldOverflow(const std::string& folder, const std::string& text,
                               ListGrowth& growth) REQUIRES(conditionsMutex);

//! True when a build from db now would give the very lists published; prints and publishes
//! nothing.
bool listsMatchDatabase(cool::IDatabase& db) REQUIRES(conditionsMutex);

//! Up to most listed paths after the listed path after ("" for the first ones), in the lists'
//! order; when after is no longer listed, those that sort after it.
std::vector<std::string> listedPathsAfter(const std::string& after, std::size_t most)
    REQUIRES(conditionsMutex);
