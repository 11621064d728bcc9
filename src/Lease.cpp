#include "Lease.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Console.h"
#include "conditions/Escape.h"
#include "cool/Lease.h"
#include "locks/Mutex.h"

namespace cond {
namespace {

// How often a standby asks for the lease, and a lost lease is asked for again.
constexpr std::chrono::seconds kRetry{1};
// How often the lease is looked at between commands: a server whose lease another took ends
// within this, even when no command comes.
constexpr std::chrono::seconds kWatch{2};

// Never destroyed: the watch thread may look at it while the process exits, and the lease
// itself goes with the process.
struct State {
  locks::Mutex mutex;
  std::unique_ptr<cool::Lease> lease GUARDED_BY(mutex);
  bool lost GUARDED_BY(mutex) = false;
};
State& state() {
  static State* const s = new State;
  return *s;
}

[[noreturn]] void endTakenOver(const cool::LeaseHeld& e) {
  std::cout.flush();
  std::cerr << "Conditions DB: " << escapedMessage(e.what()) << "; this server stops" << std::endl;
  std::_Exit(1);
}

// One look at s's lease; says when the lease is lost and when it is held again.
bool look(State& s) REQUIRES(s.mutex) {
  bool held = false;
  try {
    held = s.lease->check();
  } catch (const cool::LeaseHeld& e) {
    endTakenOver(e);
  }
  if (held != !s.lost) {
    printLine(held ? "Conditions DB: " + escapedMessage(s.lease->describe()) +
                         " is held again; commands are taken again"
                   : "Conditions DB: " + escapedMessage(s.lease->describe()) +
                         " is lost; commands wait in the broker until it is held again");
  }
  s.lost = !held;
  return held;
}

void watch() {
  for (;;) {
    std::this_thread::sleep_for(kWatch);
    State& s = state();
    const locks::MutexLock guard(s.mutex);
    look(s);
  }
}

}  // namespace

void takeLease(const std::string& connect, const std::string& name, bool standby, bool readOnly) {
  bool told = false;
  for (;;) {
    try {
      auto taken = cool::Lease::take(connect, name);
      if (told) printLine("Conditions DB: " + escapedMessage(taken->describe()) + " is taken");
      {
        State& s = state();
        const locks::MutexLock guard(s.mutex);
        s.lease = std::move(taken);
      }
      std::thread(watch).detach();
      return;
    } catch (const cool::LeaseHeld& e) {
      if (!standby) {
        throw std::runtime_error(
            "Conditions DB: not started: " + escapedMessage(e.what()) +
            "; two servers of one name never both take commands: stop that one first, or set "
            "DIM_STANDBY=1 to wait for it");
      }
      if (!told) {
        printLine("Conditions DB: standing by: " + escapedMessage(e.what()) +
                  "; this one starts when it is free");
        told = true;
      }
    } catch (const cool::StorageUnavailable& e) {
      if (!readOnly) throw;
      printLine("Conditions DB: no lease (" + escapedMessage(e.what()) +
                "); read-only, this server stores nothing");
      return;
    }
    std::this_thread::sleep_for(kRetry);
  }
}

void holdLease() {
  for (;;) {
    {
      State& s = state();
      const locks::MutexLock guard(s.mutex);
      if (!s.lease || look(s)) return;
    }
    std::this_thread::sleep_for(kRetry);
  }
}

bool leaseLost() {
  State& s = state();
  const locks::MutexLock guard(s.mutex);
  return s.lost;
}

}  // namespace cond
