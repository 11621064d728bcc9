#include "StartWait.h"

#include <stdexcept>
#include <thread>

#include "Console.h"
#include "conditions/Escape.h"
#include "cool/Exception.h"
#include "dim/Exception.h"

namespace cond {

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
