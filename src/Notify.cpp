/*
 * Sends the service manager datagrams about the server's state. ready sends its message and then
 * starts the thread in run, which reports changed counters and pings until stopThread sets
 * stopping_ under the mutex, wakes it and joins it. The ServiceNotifier methods ignore a failed
 * send, so a lost message does not stop the server.
 */
#include "Notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Status.h"
#include "dim/DimServer.h"

namespace cond {

bool sendNotification(const std::string& socketName, std::string_view message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketName.empty() || socketName.size() >= sizeof address.sun_path) return false;
  if (socketName[0] != '/' && socketName[0] != '@') return false;
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  if (socketName[0] == '@') address.sun_path[0] = '\0';  // abstract: no NUL at the end
  // Counts just the name's bytes: "@abc" gives four, a NUL and "abc". In an abstract name, zeros
  // counted after it would name another socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), length);
  close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

ServiceNotifier::ServiceNotifier(const NotifySettings& settings)
    : socket_(settings.socket), watchdog_(settings.watchdog) {}

ServiceNotifier::~ServiceNotifier() {
  stopThread();
}

void ServiceNotifier::status(const std::string& text) {
  if (enabled()) sendNotification(socket_, "STATUS=" + text);
}

void ServiceNotifier::ready() {
  if (!enabled()) return;
  sendNotification(socket_, "READY=1\nSTATUS=serving: " + ServerStatus::instance().summary());
  // Assigning over a joinable std::thread ends the process, so ready must not be called again
  // while the thread runs.
  thread_ = std::thread([this] { run(); });
}

void ServiceNotifier::stopping() {
  if (!enabled()) return;
  // Joined first, so that no STATUS=serving can follow the STOPPING message.
  stopThread();
  sendNotification(socket_, "STOPPING=1\nSTATUS=stopping: " + ServerStatus::instance().summary());
}

void ServiceNotifier::stopThread() {
  {
    const locks::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notifyAll();
  // Not joinable when ready never ran or stopping already joined it, so the destructor can call
  // this again.
  if (thread_.joinable()) thread_.join();
}

// The counters at most once a second when they changed; a watchdog ping every third of its
// interval, and only while the network layer's threads turn, so that a stuck server is restarted.
void ServiceNotifier::run() {
  using Clock = std::chrono::steady_clock;
  const auto ping = watchdog_ / 3;
  auto nextPing = Clock::now();
  std::string last = ServerStatus::instance().summary();
  for (;;) {
    if (watchdog_.count() > 0 && Clock::now() >= nextPing) {
      if (DimServer::turning()) sendNotification(socket_, "WATCHDOG=1");
      // Moves on even when no ping was sent: turning is asked again a third later.
      nextPing = Clock::now() + ping;
    }
    if (std::string now = ServerStatus::instance().summary(); now != last) {
      last = std::move(now);
      sendNotification(socket_, "STATUS=serving: " + last);
    }
    auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
    // A watchdog of 1.5 s needs a ping every 0.5 s, so the wait is cut from 1 s to at most that.
    if (watchdog_.count() > 0) wait = std::min(wait, nextPing - Clock::now());
    const locks::MutexLock lock(mutex_);
    if (wake_.waitUntil(mutex_, Clock::now() + wait,
                        [&]() REQUIRES(mutex_) { return stopping_; })) {
      return;
    }
  }
}
}  // namespace cond
