// The server core's start, in its steps: the brokers probed at once, a live namesake refused,
// the links made and installed, those reached connected and the others tried on their own
// threads, then every broker's acknowledgements awaited and a value read back. goLive() (in
// ServerCore.cpp) hands over to the running core.
#include "ServerCore.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <thread>

#include "CommandAccess.h"
#include "NameWatch.h"
#include "Topics.h"
#include "dim/Exception.h"
#include "timestamp/Utc.h"

namespace dim::detail {
namespace {
// With group commit, a command link reads no further message once those it read hold this much
// payload: a batch of large commands is not held whole in memory.
constexpr std::size_t kBatchBytes = 64 << 20;

std::string what(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown error";
}

// "a:1: why; b:2: why" for the brokers that failed.
std::string describe(const std::vector<Settings>& each,
                     const std::vector<std::exception_ptr>& failures) {
  std::string out;
  for (std::size_t i = 0; i < each.size(); ++i) {
    if (!failures[i]) continue;
    out += (out.empty() ? "" : "; ") + each[i].address() + ": " + what(failures[i]);
  }
  return out;
}
}  // namespace

void ServerCore::start(const std::string& name, const Settings& settings) {
  refuseSecondStart(name);
  settings.validate();
  const std::vector<Settings> each = settings.perBroker();
  Probes probes = probeBrokers(each);
  refuseLiveNamesakes(probes, name, each);
  presence_.refreshStatus();
  install(name, settings, makeLinks(name, each, probes));
  connectReached(each, probes);
  keepTryingOthers(name, each, probes);
  const std::vector<std::string> toCheck = awaitAcknowledgements(settings);
  for (std::size_t i = 0; i < each.size(); ++i) {
    if (probes.clients[i]) checkValues(*probes.clients[i], each[i], toCheck);
  }
  goLive();
}

bool ServerCore::Probes::none() const {
  return std::all_of(clients.begin(), clients.end(), [](const auto& p) { return !p; });
}

void ServerCore::refuseSecondStart(const std::string& name) {
  validateName("server", name);
  MutexLock lock(mutex_);
  if (live_) throw NameError("this process already serves as '" + name_ + "'");
}

// Every broker at once: one behind a cut link must not hold up the others. Throws when none
// can be reached (a single broker's own error as it is).
ServerCore::Probes ServerCore::probeBrokers(const std::vector<Settings>& each) {
  const std::size_t n = each.size();
  Probes probes{std::vector<std::unique_ptr<Client>>(n), std::vector<std::exception_ptr>(n)};
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        try {
          probes.clients[i] = std::make_unique<Client>(each[i]);
        } catch (...) {
          probes.failures[i] = std::current_exception();  // the start reports it
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  if (n == 1 && probes.failures[0]) std::rethrow_exception(probes.failures[0]);
  if (probes.none()) {
    throw BrokerError("no broker of DIM_BROKER could be reached: " +
                      describe(each, probes.failures));
  }
  return probes;
}

void ServerCore::refuseLiveNamesakes(Probes& probes, const std::string& name,
                                     const std::vector<Settings>& each) {
  for (std::size_t i = 0; i < probes.clients.size(); ++i) {
    if (probes.clients[i]) refuseLiveNamesake(*probes.clients[i], name, each[i]);
  }
}

std::vector<std::unique_ptr<BrokerLinks>> ServerCore::makeLinks(const std::string& name,
                                                                const std::vector<Settings>& each,
                                                                const Probes& probes) {
  std::size_t batch = 1;
  {
    MutexLock lock(mutex_);
    for (const auto& [command, entry] : registry_.commands()) {
      batch = std::max(batch, DimCommandAccess::batchLimit(*entry.command));
    }
  }
  std::vector<std::unique_ptr<BrokerLinks>> brokers;
  for (std::size_t i = 0; i < each.size(); ++i) {
    // Only this broker's command link's thread uses its inbox.
    auto inbox = std::make_shared<Inbox>();
    auto onMessage = [this, i, batch, inbox](const Message& m) {
      if (batch > 1) {
        onBatchedCommand(m, *inbox);
      } else {
        onCommand(i, m);
      }
    };
    auto b = std::make_unique<BrokerLinks>(
        each[i], name,
        MqttLink::Callbacks{[this, i] { onValuesConnected(i); },
                            [this, i](const std::string& why) { onLost(i, Link::values, why); },
                            [this, i](const Message& m) { onRequest(i, m); },
                            [this, i](const Outcome& o) { onCompleted(i, Link::values, o); }},
        MqttLink::Callbacks{[this, i] { onCommandsConnected(i); },
                            [this, i](const std::string& why) { onLost(i, Link::command, why); },
                            onMessage,
                            [this, i](const Outcome& o) { onCompleted(i, Link::command, o); },
                            [this, i, inbox] { onCommandsRead(i, *inbox); }});
    if (batch > 1) b->command->setBatchLimit(batch, kBatchBytes);
    b->awaited = probes.clients[i] != nullptr;
    brokers.push_back(std::move(b));
  }
  return brokers;
}

void ServerCore::install(const std::string& name, const Settings& settings,
                         std::vector<std::unique_ptr<BrokerLinks>> brokers) {
  MutexLock lock(mutex_);
  const std::uint32_t largest = registry_.largestCommandPacket(settings.topicPrefix);
  for (auto& b : brokers) {
    if (largest != 0) b->command->setMaximumPacketSize(largest);
  }
  name_ = name;
  settings_ = settings;
  started_ = timestamp::utcNow();
  startRefusal_.clear();
  startRefusalCode_ = 0;
  reported_.clear();
  stopping_ = false;
  starting_ = true;
  brokers_ = std::move(brokers);
  live_ = true;
}

// The brokers the probes reached are linked now; the others, and any whose link fails here
// when others work, are tried on their links' own threads until they answer.
void ServerCore::connectReached(const std::vector<Settings>& each, Probes& probes) {
  const std::size_t n = each.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!probes.clients[i]) continue;
    try {
      link(i, &BrokerLinks::values).connect();
      link(i, &BrokerLinks::command).connect();
    } catch (...) {
      probes.failures[i] = std::current_exception();
      probes.clients[i].reset();
      link(i, &BrokerLinks::values).disconnect();
      MutexLock lock(mutex_);
      brokers_[i]->forget();
    }
  }
  if (!probes.none()) return;
  {
    MutexLock lock(mutex_);
    brokers_.clear();
    live_ = false;
  }
  if (n == 1) std::rethrow_exception(probes.failures[0]);
  throw BrokerError("no broker of DIM_BROKER could be reached: " + describe(each, probes.failures));
}

void ServerCore::keepTryingOthers(const std::string& name, const std::vector<Settings>& each,
                                  const Probes& probes) {
  for (std::size_t i = 0; i < each.size(); ++i) {
    if (probes.clients[i]) continue;
    std::cerr << "dim: server '" << name << "' cannot use the broker at " << each[i].address()
              << " now (" << what(probes.failures[i]) << "); it serves on the others and links "
              << "to it when it answers" << std::endl;
    link(i, &BrokerLinks::values).keepTrying();
    link(i, &BrokerLinks::command).keepTrying();
  }
}

// Returns once each broker linked above holds every value, the presence record, and the
// subscriptions, with the service to read back; stops and throws on a refusal or a timeout.
std::vector<std::string> ServerCore::awaitAcknowledgements(const Settings& settings) {
  std::string refusal, late;
  int refusalCode = 0;
  std::vector<std::string> toCheck;
  {
    MutexLock lock(mutex_);
    initialDone_.waitFor(mutex_, settings.connectTimeout, [&]() REQUIRES(mutex_) {
      return !startRefusal_.empty() || std::all_of(brokers_.begin(), brokers_.end(),
                                                   [](const auto& b) { return b->settled(); });
    });
    refusal = startRefusal_;
    refusalCode = startRefusalCode_;
    for (const auto& b : brokers_) {
      if (!b->settled()) late += (late.empty() ? "" : ", ") + b->settings.address();
    }
    // One value read back, the smallest: the others' answers came with their publishes.
    if (auto smallest = registry_.smallestValue()) toCheck.push_back(std::move(*smallest));
  }
  if (!refusal.empty() || !late.empty()) {
    stop();
    throw BrokerError(!refusal.empty()
                          ? refusal
                          : "the broker at " + late +
                                " did not acknowledge the server's values and subscriptions "
                                "in time; the start timed out",
                      refusalCode);
  }
  return toCheck;
}

// The values up to the answered size went out at QoS 1, each answered with the broker's reason
// code; larger ones are bounded by the broker's maximum packet size (onValuesConnected).
// Reading the smallest back checks that the server may also read them (the lists are not
// read back: at a million folders that took a hundred megabytes). A retained value arrives
// before a sync marker, so after one sync a missing value is one the broker did not keep; a
// marker that does not come back is a broker that did not answer.
void ServerCore::checkValues(Client& probe, const Settings& settings,
                             const std::vector<std::string>& toCheck) {
  try {
    if (!toCheck.empty()) probe.servers();
  } catch (const Error& e) {
    stop();
    throw BrokerError("the broker at " + settings.address() +
                      " did not answer in time while the server checked its values (" + e.what() +
                      "); the start timed out");
  }
  for (const std::string& service : toCheck) {
    try {
      probe.read(service, std::chrono::seconds(2));
    } catch (const Timeout& e) {
      stop();
      throw BrokerError("the broker at " + settings.address() + " did not keep the value of '" +
                        serviceTopic(settings.topicPrefix, service) + "' (" + e.what() +
                        "); check that the broker's ACL lets " + who(settings) +
                        " publish and read " + serviceTopic(settings.topicPrefix, "#"));
    } catch (const Error& e) {
      stop();
      throw BrokerError("the server could not check its value of '" +
                        serviceTopic(settings.topicPrefix, service) + "' on the broker at " +
                        settings.address() + ": " + e.what());
    }
  }
}

}  // namespace dim::detail
