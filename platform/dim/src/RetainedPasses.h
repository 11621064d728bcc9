// The passes that publish every retained message of the program's (DimServer::setRetainedPass):
// on a thread of their own, one at a time, each for the brokers that asked for one since the
// previous pass began (the start asks for every broker, a values link that comes back for its
// own). The thread never holds its lock while a pass runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "Mutex.h"
#include "dim/DimServer.h"

namespace dim::detail {

class RetainedPasses {
 public:
  using Pass = std::function<void(DimRetainedSink&)>;
  //! Makes the sink of one pass, for these brokers.
  using MakeSink = std::function<std::unique_ptr<DimRetainedSink>(std::set<std::size_t>)>;

  ~RetainedPasses() { stop(); }
  //! Sets the pass (none: no passes run).
  void setPass(Pass pass) EXCLUDES(mutex_);
  //! Starts the thread, with nothing asked for yet; does nothing without a pass.
  void start(MakeSink makeSink) EXCLUDES(mutex_);
  //! Asks for a pass for broker; not an error when the thread does not run.
  void want(std::size_t broker) EXCLUDES(mutex_);
  //! Ends the thread once the running pass has returned (its sink tells it to end); what was
  //! asked for and not run is dropped.
  void stop() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  Mutex mutex_;  // guards everything below but the thread
  CondVar wake_;
  Pass pass_ GUARDED_BY(mutex_);
  MakeSink makeSink_ GUARDED_BY(mutex_);
  std::set<std::size_t> wanted_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started and joined by the server core's start and stop only
};

}  // namespace dim::detail
