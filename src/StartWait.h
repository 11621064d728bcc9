// CONDITIONS_START_WAIT: how long the start waits for a broker or a database that is not there
// yet (a host whose services come up in any order, without a service manager to restart the
// server). Used on the main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace cond {

class StartWait {
 public:
  //! bound: CONDITIONS_START_WAIT (ServerConfig), 0 to 86400 s; 0: no wait, the start fails at
  //! once.
  explicit StartWait(std::chrono::seconds bound) : bound_(bound) {}

  //! Runs step; while it throws a failure that may pass (a broker that cannot be reached or
  //! refuses, a database that cannot be opened now or is not there) and the bound, counted from the
  //! first such failure of the start, has not run out, says so once and runs it again a second
  //! later. Other failures, and the last one past the bound, pass through.
  void retry(const std::string& what, const std::function<void()>& step);

 private:
  std::chrono::seconds bound_;
  std::chrono::steady_clock::time_point firstFailure_{};
  bool failed_ = false;
};

}  // namespace cond
