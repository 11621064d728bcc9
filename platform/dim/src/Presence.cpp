// The presence record and its refresh thread.
#include "Presence.h"

#include <unistd.h>

#include "Guard.h"
#include "Topics.h"

namespace dim::detail {
namespace {

constexpr const char* kVersion = DIM_SOFTWARE_VERSION;

}  // namespace

std::string Presence::record(const std::string& server, const std::string& started,
                             const Registry& registry) const {
  ServerInfo info{server, hostName(), static_cast<long>(getpid()), started, kVersion, {}, {},
                  {},     {}};
  {
    MutexLock lock(mutex_);
    info.status = status_;
  }
  registry.describe(info);
  return encodePresence(info);
}

void Presence::setProvider(std::function<std::string()> provider) {
  MutexLock lock(mutex_);
  provider_ = std::move(provider);
}

void Presence::refreshStatus() {
  std::function<std::string()> provider;
  {
    MutexLock lock(mutex_);
    provider = provider_;
  }
  if (!provider) return;
  std::string status;
  if (!guarded("the status provider", "the presence record keeps the last status",
               [&] { status = provider(); })) {
    return;
  }
  MutexLock lock(mutex_);
  status_ = std::move(status);
}

void Presence::changed() {
  {
    MutexLock lock(mutex_);
    // Already noted: the refresher is waiting out the status interval, which a wake-up per
    // command (a futex call each) would not shorten.
    if (changed_) return;
    changed_ = true;
  }
  wake_.notifyAll();
}

void Presence::startRefreshing(std::chrono::seconds interval, std::function<void()> publish) {
  MutexLock lock(mutex_);
  stopping_ = false;
  refresher_ =
      std::thread([this, interval, publish = std::move(publish)] { refresh(interval, publish); });
}

void Presence::stopRefreshing() {
  std::thread refresher;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    refresher = std::move(refresher_);
  }
  wake_.notifyAll();
  if (refresher.joinable()) refresher.join();
}

void Presence::refresh(std::chrono::seconds interval, const std::function<void()>& publish) {
  // A change goes out at once after a quiet second, else a second after the last record: the
  // record is never more than a second behind, nor sent more than once a second for changes.
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    {
      MutexLock lock(mutex_);
      wake_.waitFor(mutex_, interval, [&]() REQUIRES(mutex_) { return stopping_ || changed_; });
      if (stopping_) return;
      if (changed_) {
        const auto next = last + kStatusInterval;
        const auto now = std::chrono::steady_clock::now();
        if (next > now) {
          wake_.waitFor(mutex_, std::chrono::duration_cast<std::chrono::milliseconds>(next - now),
                        [&]() REQUIRES(mutex_) { return stopping_; });
          if (stopping_) return;
        }
      }
      // Cleared before the status is asked: a change counted from now on comes again.
      changed_ = false;
    }
    last = std::chrono::steady_clock::now();
    // A refresh that fails (a broker gone, no memory) must not end the process: the next one
    // tries again before the record expires.
    guarded("refreshing the presence record", "the next refresh tries again", [&] {
      refreshStatus();
      publish();
    });
  }
}

}  // namespace dim::detail
