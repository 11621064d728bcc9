// A reader of the lists that follows their changes: it takes the retained lists once, drops
// that subscription, and applies each change published on "<prefix>/changes/<server name>"
// (docs/wire-protocol.md, "List changes"). A change that does not follow the revision it holds
// (a gap, another run of the server), one that says to, or a connection made again makes it
// take the whole lists again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dim/Client.h"
#include "locks/Mutex.h"

namespace cond {

//! Where some entries of a pair of lists start (every thousand or so), kept through changes, so
//! that an entry is found by stepping from the nearest mark before it: a change costs its own
//! entries, not a pass over megabytes of lists.
class ListMarks {
 public:
  //! Marks the lists anew.
  void build(const std::string& folders, const std::string& conditions);
  //! Where entry i starts in each list (the size for one past the last), or nothing when the
  //! lists have fewer entries.
  std::optional<std::pair<std::size_t, std::size_t>> offsets(const std::string& folders,
                                                             const std::string& conditions,
                                                             std::size_t i) const;
  //! Entry at was inserted, of these bytes (its NUL included) in each list.
  void inserted(std::size_t at, std::size_t folderBytes, std::size_t conditionBytes);
  //! Entry at was erased, of these bytes (its NUL included) in each list.
  void erased(std::size_t at, std::size_t folderBytes, std::size_t conditionBytes);
  //! Entry at's condition name grew by delta bytes (or shrank).
  void renamed(std::size_t at, std::ptrdiff_t delta);
  //! Changes since the last build: past about a mark's span, marks are made anew.
  std::size_t moves() const { return moves_; }

 private:
  struct Mark {
    std::size_t entry, folder, condition;
  };
  std::vector<Mark> marks_;  // ascending entry; the first at entry 0
  std::size_t moves_ = 0;
};

class ListFollower {
 public:
  //! Called with both lists (NUL-ended entries, paired by position) each time they change, on
  //! the follower's own thread; it may call the client.
  using OnLists = std::function<void(const std::string& folders, const std::string& conditions)>;
  //! What changed since the lists handed over before, so that a user need not look through
  //! them whole to learn it.
  struct Delta {
    bool whole = true;  //!< the lists were taken whole: any entry may have changed
    //! Otherwise the folders whose entries the changes added, gave a new condition name or
    //! removed, each in the order the changes applied them.
    std::vector<std::string> added, changed, removed;
  };
  //! As OnLists, with what changed.
  using OnDelta = std::function<void(const std::string& folders, const std::string& conditions,
                                     const Delta& delta)>;
  //! Starts following at once; client must outlive the follower. server: the server's name.
  ListFollower(dim::Client& client, OnLists onLists, std::string server);
  //! As above, telling onDelta what changed.
  ListFollower(dim::Client& client, OnDelta onDelta, std::string server);
  //! Stops; once it returns onLists is not called any more.
  ~ListFollower();
  ListFollower(const ListFollower&) = delete;
  ListFollower& operator=(const ListFollower&) = delete;

  //! How many times the whole lists were taken.
  std::uint64_t reloads() const;
  //! The bytes of the changes received and of the lists taken (the last of each list's messages
  //! a reload waited for).
  std::uint64_t bytesReceived() const;
  //! How many changes were applied.
  std::uint64_t applied() const;

  //! A revision, "<run>:<n>".
  struct Revision {
    std::string run;
    std::uint64_t n = 0;
    bool operator==(const Revision&) const = default;
  };
  //! The revision of text, or nothing when it is not one.
  static std::optional<Revision> parseRevision(const std::string& text);
  //! Applies one change's JSON to lists holding revision held; false when it does not follow
  //! held or does not fit the lists (which may then be left half changed: take them again).
  static bool apply(const std::string& json, const Revision& held, std::string& folders,
                    std::string& conditions);
  //! The same with the lists' marks, kept with them (made anew when it returns false); what it
  //! changed is added to delta, when given.
  static bool apply(const std::string& json, const Revision& held, std::string& folders,
                    std::string& conditions, ListMarks& marks, Delta* delta = nullptr);

 private:
  void run();
  //! Waits a while for changes and takes those received; false once stopping.
  bool takeChanges(std::deque<std::string>& changes);
  //! Puts changes back in front of those received since, for the next try.
  void putBack(const std::deque<std::string>& changes);
  //! Applies changes in order to the lists held; false at the first that asks for the whole
  //! lists. changed: set when one was applied.
  bool applyAll(const std::deque<std::string>& changes, bool& changed);
  bool reload();
  bool stopping() EXCLUDES(mutex_);
  // What to do with one change: skip it, apply it, or take the lists again.
  enum class Step { skip, applied, reload };
  Step handle(const std::string& json);

  dim::Client& client_;
  OnDelta onDelta_;
  std::string server_;
  std::string folders_, conditions_;  // the follower's thread's
  std::optional<Revision> held_;      // the follower's thread's
  ListMarks marks_;                   // of folders_ and conditions_; the follower's thread's
  Delta delta_;                       // since the last call of onDelta_; the follower's thread's
  std::uint64_t seenConnections_ = 0;

  mutable locks::Mutex mutex_;
  locks::CondVar wake_;
  std::deque<std::string> queue_ GUARDED_BY(mutex_);  // changes received, in order
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::uint64_t reloads_ GUARDED_BY(mutex_) = 0, applied_ GUARDED_BY(mutex_) = 0,
                         bytes_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<dim::Client::Subscription> changes_;
  std::thread thread_;
};

}  // namespace cond
