#include "RevisionBeat.h"

#include "ListChanges.h"

namespace cond {

RevisionBeat::RevisionBeat(std::chrono::milliseconds period) {
  if (period.count() > 0) thread_ = std::thread([this, period] { run(period); });
}

RevisionBeat::~RevisionBeat() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RevisionBeat::run(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
    lock.unlock();
    repeatListRevision();  // queued for the brokers linked now; never blocks
    lock.lock();
  }
}

}  // namespace cond
