// Presence records looked at for a server name's live holder.
#include "NameWatch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "Topics.h"
#include "dim/Exception.h"

namespace dim::detail {
namespace {

// How often a standby looks whether the name it waits for is free.
constexpr std::chrono::milliseconds kStandbyPoll{100};

// Another live server's presence record under name, watched for a moment. After a takeover
// the broker sends this link's last will, and the newcomer's record follows it; a record of
// this process means the link was merely lost.
std::optional<ServerInfo> otherHolder(const Settings& settings, const std::string& name) {
  try {
    Client probe(settings);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      for (const auto& s : probe.servers()) {
        if (s.name != name) continue;
        if (!liveOther(s)) return std::nullopt;
        return s;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (const Error&) {
    return std::nullopt;  // the broker is away: the link retries
  }
}

}  // namespace

bool liveOther(const ServerInfo& s) {
  if (s.host == hostName() && s.pid == static_cast<long>(getpid())) return false;
  const bool deadHere = s.host == hostName() && s.pid > 0 &&
                        ::kill(static_cast<pid_t>(s.pid), 0) != 0 && errno == ESRCH;
  return !deadHere;
}

void refuseLiveNamesake(Client& probe, const std::string& name, const Settings& settings) {
  for (const auto& s : probe.servers()) {
    if (s.name == name && liveOther(s)) {
      const std::string holder = "server name '" + name + "' is held by a live server (pid " +
                                 std::to_string(s.pid) + " on " + s.host + ", started " +
                                 s.started + ") on the broker at " + settings.address();
      if (settings.standby) {
        throw NameHeld(holder + "; this standby waits for it again");
      }
      throw NameHeld(holder +
                     "; stop it first, choose another name, or set DIM_STANDBY=1 to wait for it");
    }
  }
}

namespace {

// What a standby sees of its name on every broker of the list: a live server whose link to
// one of them is cut still holds the name on the others, where the start would be refused.
class Standby {
 public:
  Standby(const std::string& name, const Settings& settings)
      : name_(name), each_(settings.perBroker()), probes_(each_.size()) {}

  struct Look {
    std::optional<ServerInfo> holder;  // a live other server under the name
    std::string at;                    // the address of the broker that shows it
    bool reached = false;              // some broker answered
  };
  // Each broker in turn, until one shows a live holder.
  Look look() {
    Look out;
    for (std::size_t i = 0; i < each_.size() && !out.holder; ++i) {
      try {
        out.holder = holderOn(i);
        if (out.holder) out.at = each_[i].address();
        out.reached = true;
      } catch (const Error& e) {
        away(i, e);
      }
    }
    return out;
  }

 private:
  // The live holder of the name that broker i shows (the last of its records, as it lists
  // them); throws Error when the broker is away.
  std::optional<ServerInfo> holderOn(std::size_t i) {
    if (!probes_[i]) probes_[i] = std::make_unique<Client>(each_[i]);
    std::optional<ServerInfo> holder;
    for (const auto& s : probes_[i]->servers()) {
      if (s.name == name_ && liveOther(s)) holder = s;
    }
    return holder;
  }

  // A broker away: the others tell; with none, the name cannot be taken meanwhile.
  void away(std::size_t i, const Error& e) {
    if (!toldAway_) {
      std::cerr << "dim: server '" << name_ << "' on standby: " << e.what() << "; retrying"
                << std::endl;
      toldAway_ = true;
    }
    probes_[i].reset();
  }

  const std::string name_;
  const std::vector<Settings> each_;
  std::vector<std::unique_ptr<Client>> probes_;
  bool toldAway_ = false;
};

}  // namespace

void waitForName(const std::string& name, const Settings& settings) {
  validateName("server", name);
  settings.validate();
  if (!settings.standby) return;
  Standby standby(name, settings);
  bool told = false;
  for (;;) {
    const Standby::Look look = standby.look();
    if (!look.reached) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (!look.holder) {
      if (told) {
        std::cout << "dim: server '" << name << "' is free: this one takes over" << std::endl;
      }
      return;
    }
    if (!told) {
      const ServerInfo& h = *look.holder;
      std::cout << "dim: server '" << name << "' stands by for the live one (pid " << h.pid
                << " on " << h.host << ", started " << h.started << ", on the broker at " << look.at
                << "); it starts when that one is gone" << std::endl;
      told = true;
    }
    std::this_thread::sleep_for(kStandbyPoll);
  }
}

void endIfTakenOver(const Settings& settings, const std::string& name) {
  const auto other = otherHolder(settings, name);
  if (!other) return;
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) return;
  std::cout.flush();
  std::cerr << "dim: server '" << name << "': another server took the name (pid " << other->pid
            << " on " << other->host << ", started " << other->started << "); this one stops"
            << std::endl;
  std::_Exit(1);
}

}  // namespace dim::detail
