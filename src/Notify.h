// The service manager's notifications (systemd's Type=notify): a datagram per message to the
// socket NOTIFY_SOCKET names, "@" at its start for the abstract namespace. READY=1 once the
// server serves, STATUS= with its counters, WATCHDOG=1 while the network layer's threads turn
// (DimServer::turning), STOPPING=1 at the stop. Without NOTIFY_SOCKET it does nothing. Every
// call may come from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "locks/Mutex.h"

namespace cond {

//! Sends one notification (lines of KEY=VALUE) to the socket named by socketName; false when it
//! could not be sent. Does not block.
bool sendNotification(const std::string& socketName, std::string_view message);

//! Where the notifications go and how often the watchdog wants a ping.
struct NotifySettings {
  std::string socket;                     //!< NOTIFY_SOCKET; "" (none): nothing is sent
  std::chrono::microseconds watchdog{0};  //!< WATCHDOG_USEC, for this process; 0: no watchdog
};

class ServiceNotifier {
 public:
  //! Sends to settings.socket, and pings every third of settings.watchdog once ready.
  explicit ServiceNotifier(const NotifySettings& settings);
  //! Stops the status and watchdog thread; sends nothing.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool enabled() const { return !socket_.empty(); }
  //! STATUS=text, while starting (what the start waits for).
  void status(const std::string& text);
  //! READY=1 with the counters as STATUS; from then on a thread sends the counters when they
  //! change and, with a watchdog, WATCHDOG=1 while the network layer turns.
  void ready();
  //! STOPPING=1; the thread stops.
  void stopping();

 private:
  void run();
  void stopThread();

  std::string socket_;
  std::chrono::microseconds watchdog_{0};  // 0: no watchdog
  locks::Mutex mutex_;
  locks::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace cond
