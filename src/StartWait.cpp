#include "StartWait.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "Console.h"
#include "conditions/Escape.h"
#include "cool/Exception.h"
#include "dim/Exception.h"

namespace cond {

StartWait StartWait::fromEnv() {
  const char* value = std::getenv("CONDITIONS_START_WAIT");
  if (value == nullptr || *value == '\0') return StartWait(std::chrono::seconds(0));
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  if (*end != '\0' || errno != 0 || n < 0 || n > 86400) {
    throw std::invalid_argument("CONDITIONS_START_WAIT='" + escaped(value) +
                                "' is not a number of seconds from 0 to 86400");
  }
  return StartWait(std::chrono::seconds(n));
}

void StartWait::retry(const std::string& what, const std::function<void()>& step) {
  for (;;) {
    try {
      step();
      return;
    } catch (const std::exception& e) {
      // A database file not made yet (a mount not there yet) too: the line names it at once.
      const bool mayPass = dynamic_cast<const cool::TransientError*>(&e) != nullptr ||
                           dynamic_cast<const cool::DatabaseNotFound*>(&e) != nullptr ||
                           dynamic_cast<const dim::BrokerError*>(&e) != nullptr;
      if (!mayPass || bound_.count() == 0) throw;
      const auto now = std::chrono::steady_clock::now();
      if (failed_ && now - firstFailure_ >= bound_) throw;
      if (!failed_) {  // said once per start, whatever the step
        failed_ = true;
        firstFailure_ = now;
        printLine("Conditions DB: " + what + " is not there yet (" + escapedMessage(e.what()) +
                  "); trying again every second for up to " + std::to_string(bound_.count()) +
                  " s (CONDITIONS_START_WAIT)");
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace cond
