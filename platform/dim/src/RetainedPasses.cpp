/*
 * Collects broker numbers in a set and hands them to a single thread, which makes a sink for them
 * and runs the program's pass on it. start needs a pass set before it, and want counts only
 * between start and stop. The mutex is released before a pass runs, because publishing takes the
 * server core's mutex, under which the core calls want.
 */
#include "RetainedPasses.h"

#include <utility>

#include "Guard.h"

namespace dim::detail {

void RetainedPasses::setPass(Pass pass) {
  MutexLock lock(mutex_);
  pass_ = std::move(pass);
}

void RetainedPasses::start(MakeSink makeSink) {
  {
    MutexLock lock(mutex_);
    if (!pass_ || running_) return;
    makeSink_ = std::move(makeSink);
    wanted_.clear();
    stopping_ = false;
    running_ = true;
  }
  thread_ = std::thread([this] { run(); });
}

void RetainedPasses::want(std::size_t broker) {
  MutexLock lock(mutex_);
  if (!running_ || stopping_) return;
  wanted_.insert(broker);
  wake_.notifyAll();
}

void RetainedPasses::stop() {
  {
    MutexLock lock(mutex_);
    if (!running_) return;
    stopping_ = true;
    wake_.notifyAll();
  }
  if (thread_.joinable()) thread_.join();
  MutexLock lock(mutex_);
  running_ = false;
  wanted_.clear();
}

// on the passes' own thread
void RetainedPasses::run() {
  for (;;) {
    std::set<std::size_t> brokers;
    Pass pass;
    MakeSink makeSink;
    {
      MutexLock lock(mutex_);
      wake_.wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || !wanted_.empty(); });
      if (stopping_) return;
      // Emptied before the pass begins, so a broker asking during it gets another pass afterwards.
      brokers.swap(wanted_);
      pass = pass_;
      makeSink = makeSink_;
    }
    if (!pass || !makeSink) continue;
    guarded("the retained messages' pass", "it runs again when a broker is linked again", [&] {
      const std::unique_ptr<DimRetainedSink> sink = makeSink(std::move(brokers));
      pass(*sink);
    });
  }
}

}  // namespace dim::detail
