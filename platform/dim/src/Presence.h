// The presence record: what it says (the server, its process, its status and its names) and
// the thread that refreshes it before its message expiry runs out, and soon after the program
// says its status changed. The status is asked of the program's provider with no lock held.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Mutex.h"
#include "Registry.h"

namespace dim::detail {

class Presence {
 public:
  ~Presence() { stopRefreshing(); }

  //! The record's JSON text for server, started at started (UTC), with the last status asked.
  std::string record(const std::string& server, const std::string& started,
                     const Registry& registry) const EXCLUDES(mutex_);

  void setProvider(std::function<std::string()> provider) EXCLUDES(mutex_);
  //! Asks the provider for the status (no lock held: it may write a file) and keeps it for the
  //! next record; a provider that throws is reported and the last status kept.
  void refreshStatus() EXCLUDES(mutex_);
  //! The record is refreshed within a second (at most once a second), not only at the next
  //! refresh.
  void changed() EXCLUDES(mutex_);

  //! Starts the refresh thread: every interval, or a second after changed(), it asks the status
  //! and calls publish (which publishes the record on every broker).
  void startRefreshing(std::chrono::seconds interval, std::function<void()> publish)
      EXCLUDES(mutex_);
  //! Stops the refresh thread and waits for it; not an error when it does not run.
  void stopRefreshing() EXCLUDES(mutex_);

 private:
  //! The refresh thread's body, from startRefreshing to stopRefreshing.
  void refresh(std::chrono::seconds interval, const std::function<void()>& publish)
      EXCLUDES(mutex_);

  // A changed status goes out at most this often, however many commands come.
  static constexpr std::chrono::seconds kStatusInterval{1};

  mutable Mutex mutex_;
  std::function<std::string()> provider_ GUARDED_BY(mutex_);
  std::string status_ GUARDED_BY(mutex_);    // the provider's last answer
  bool changed_ GUARDED_BY(mutex_) = false;  // refresh the record soon
  bool stopping_ GUARDED_BY(mutex_) = false;
  CondVar wake_;
  std::thread refresher_ GUARDED_BY(mutex_);
};

}  // namespace dim::detail
