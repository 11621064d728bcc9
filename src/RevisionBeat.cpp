/*
 * A thread waits on a condition variable between repeats, so the destructor can cut a wait short
 * and join it.
 */
#include "RevisionBeat.h"

#include "ListChanges.h"

namespace cond {

RevisionBeat::RevisionBeat(std::chrono::milliseconds period) {
  if (period.count() > 0) thread_ = std::thread([this, period] { run(period); });
}

RevisionBeat::~RevisionBeat() {
  {
    const locks::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notifyAll();
  // A period of zero or less started no thread to join.
  if (thread_.joinable()) thread_.join();
}

void RevisionBeat::run(std::chrono::milliseconds period) {
  for (;;) {
    {
      const locks::MutexLock lock(mutex_);
      // The wait comes first, so the first repeat follows one full period.
      if (wake_.waitFor(mutex_, period, [this]() REQUIRES(mutex_) { return stopping_; })) return;
    }
    repeatListRevision();  // queued for the brokers linked now; never blocks
  }
}

}  // namespace cond
