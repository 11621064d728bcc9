// The process's server: a registry of services and commands, and two MQTT connections.
// The values link publishes services (QoS 0, so that no reader's offline session queues them)
// and the presence record (with its last will, an MQTT keep-alive and a message expiry that a
// refresh thread renews); at each connection the record goes out at QoS 1 after the services, as
// the fence whose acknowledgement says the broker holds them. The command link holds the
// persistent session that commands queue in; its network thread runs each handler as the
// command arrives, so handlers run one at a time, and the broker's copy of a command is
// acknowledged only once its handler has returned. That link has no MQTT keep-alive, so a long
// handler cannot get it dropped; TCP keep-alive watches it. Requests (DimRpc) come on the values
// links, whose clean sessions keep nothing for an absent server, and each is served on its
// request's own worker thread, answered on the broker it came on: the links' threads only queue
// them.
#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "MqttLink.h"
#include "Mutex.h"
#include "Topics.h"
#include "dim/Client.h"
#include "dim/Coding.h"
#include "dim/DimServer.h"
#include "dim/Exception.h"
#include "timestamp/Utc.h"

// Gives the server core access to a command's receive buffer.
class DimCommandAccess {
 public:
  static void setData(DimCommand& c, std::string_view bytes) {
    c.data_.reserve(bytes.size() + 1);
    c.data_.assign(bytes.begin(), bytes.end());
    c.data_.push_back('\0');
  }
  // Where the handler's answers go: empty replyTopic for none.
  static void setRoute(DimCommand& c, std::string sender, std::string replyTopic,
                       std::optional<std::string> correlation) {
    c.sender_ = std::move(sender);
    c.replyTopic_ = std::move(replyTopic);
    c.correlation_ = std::move(correlation);
  }
  // Gives the buffer back: a large command must not stay allocated after its handler.
  static void release(DimCommand& c) {
    std::vector<char>(1, '\0').swap(c.data_);
    setRoute(c, "", "", std::nullopt);
  }
  static std::size_t maxSize(const DimCommand& c) { return c.maxSize_; }
};

namespace dim::detail {
namespace {

// Where the answers to a received command or request go: its sender as the broker named it, and
// its response topic only when that is one of the sender's own reply topics (any other, a
// service, the presence record, another user's replies, gets nothing at all).
struct Route {
  std::string sender;
  std::string replyTopic;  // "" for no answers
  std::optional<std::string> correlation;
  std::size_t broker = 0;  // the broker it came on, which carries its answers
};
Route routeOf(const std::string& prefix, const Message& m, std::size_t broker) {
  const auto sender = m.properties.find(kSenderProperty);
  const std::optional<std::string> senderName =
      sender == m.properties.end() ? std::nullopt : std::optional<std::string>(sender->second);
  return {senderName.value_or(""),
          ownReplyTopic(prefix, m.responseTopic, senderName) ? m.responseTopic : "", m.correlation,
          broker};
}

struct ServiceEntry {
  std::string format;
  // A buffer service's bytes stay the caller's: the service keeps where they are, not a copy
  // (a snapshot's lists are tens of megabytes), and reads them under the core's mutex.
  const char* data = nullptr;
  std::size_t size = 0;
  const int* bound = nullptr;  // integer services read their integer at each publish
  bool empty() const { return bound == nullptr && size == 0; }
};

// Room for a command's MQTT headers (topic, packet id, properties) beside its payload.
constexpr std::uint32_t kHeaderAllowance = 4096;
// The most an MQTT packet carries after its fixed header (the remaining length's limit).
constexpr std::size_t kMqttLargestPacket = 268435455;
// At the start, values up to this size go out at QoS 1, answered with the broker's reason code;
// larger ones (the snapshot's lists) at QoS 0: libmosquitto keeps a copy of a QoS 1 message
// until its answer, beside the packet it writes, which would hold the lists twice more.
constexpr std::size_t kAnsweredValue = 1 << 20;
// A handled payload at least this large is followed by giving freed memory back to the system.
constexpr std::size_t kLargePayload = 1 << 20;

// One broker of the list and the server's two links to it. Guarded by ServerCore::mutex_.
struct BrokerLinks {
  Settings settings;  // this broker alone
  std::unique_ptr<MqttLink> values, command;
  std::set<int> pendingValues, pendingCommand;    // QoS 1 publishes, subscriptions unanswered
  bool valuesSent = false, commandsSent = false;  // this connection's work is queued
  bool valuesUp = false;                          // the values link is connected
  bool valuesEver = false, commandEver = false;   // connected once since the start
  bool awaited = false;  // linked during the start, which waits for its acknowledgements
};

class ServerCore {
 public:
  static ServerCore& instance() {
    static ServerCore core;
    return core;
  }

  ~ServerCore() { stop(); }

  void addService(const std::string& name, ServiceEntry entry) EXCLUDES(mutex_) {
    validateName("service", name);
    MutexLock lock(mutex_);
    if (!services_.emplace(name, std::move(entry)).second) {
      throw NameError("service name '" + name + "' is already used in this process");
    }
    if (live_) {
      publishValueLocked(name);
      for (auto& b : brokers_) publishPresenceLocked(*b, 0);
    }
  }

  void removeService(const std::string& name) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (services_.erase(name) == 0 || !live_) return;
    for (auto& b : brokers_) {
      b->values->publish(serviceTopic(prefix(), name), "", {.qos = 0, .retain = true});
      publishPresenceLocked(*b, 0);
    }
  }

  void updateService(const std::string& name, const void* address, int size) EXCLUDES(mutex_) {
    if (size < 0 || (size > 0 && address == nullptr)) {
      throw Error("service '" + name + "': update with a negative size or a null address");
    }
    MutexLock lock(mutex_);
    auto it = services_.find(name);
    if (it == services_.end()) return;
    const bool wasEmpty = it->second.empty();
    it->second.data = static_cast<const char*>(address);
    it->second.size = static_cast<std::size_t>(size);
    if (!live_) return;  // held until the start
    publishValueLocked(name);
    if (wasEmpty != it->second.empty()) {
      for (auto& b : brokers_) publishPresenceLocked(*b, 0);
    }
  }

  void republish(const std::string& name) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (live_ && services_.count(name) != 0) publishValueLocked(name);
  }

  void addCommand(const std::string& name, const std::string& format, DimCommand* command)
      EXCLUDES(mutex_) {
    validateName("command", name);
    MutexLock lock(mutex_);
    if (!commands_.emplace(name, CommandEntry{format, command}).second) {
      throw NameError("command name '" + name + "' is already used in this process");
    }
    if (live_) {
      for (auto& b : brokers_) {
        subscribeCommandLocked(*b, name);
        publishPresenceLocked(*b, 0);
      }
    }
  }

  void removeCommand(const std::string& name, DimCommand* command) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto it = commands_.find(name);
    if (it == commands_.end() || it->second.command != command) return;
    commands_.erase(it);
    if (live_) {
      for (auto& b : brokers_) {
        b->command->unsubscribe(commandTopic(prefix(), name));
        publishPresenceLocked(*b, 0);
      }
    }
    // Its handler may be running on a command link's thread: wait for it to return.
    if (std::this_thread::get_id() != handlerThread_) {
      idle_.waitUntil(mutex_, CondVar::Clock::time_point::max(),
                      [&]() REQUIRES(mutex_) { return running_ != command; });
    }
  }

  void addRpc(const std::string& name, DimRpc::Queue* queue) EXCLUDES(mutex_) {
    validateName("request", name);
    MutexLock lock(mutex_);
    if (!rpcs_.emplace(name, queue).second) {
      throw NameError("request name '" + name + "' is already used in this process");
    }
    if (live_) {
      for (auto& b : brokers_) {
        subscribeRpcLocked(*b, name);
        publishPresenceLocked(*b, 0);
      }
    }
  }

  void removeRpc(const std::string& name, DimRpc::Queue* queue) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto it = rpcs_.find(name);
    if (it == rpcs_.end() || it->second != queue) return;
    rpcs_.erase(it);
    if (live_) {
      for (auto& b : brokers_) {
        b->values->unsubscribe(rpcTopic(prefix(), name));
        publishPresenceLocked(*b, 0);
      }
    }
  }

  void start(const std::string& name, const Settings& settings) EXCLUDES(mutex_) {
    validateName("server", name);
    settings.validate();
    {
      MutexLock lock(mutex_);
      if (live_) throw NameError("this process already serves as '" + name_ + "'");
    }
    const std::vector<Settings> each = settings.perBroker();
    const std::size_t n = each.size();
    // Every broker at once: one behind a cut link must not hold up the others.
    std::vector<std::unique_ptr<Client>> probes(n);
    std::vector<std::exception_ptr> failures(n);
    {
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
          try {
            probes[i] = std::make_unique<Client>(each[i]);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        });
      }
      for (auto& t : threads) t.join();
    }
    if (n == 1 && failures[0]) std::rethrow_exception(failures[0]);
    if (std::all_of(probes.begin(), probes.end(), [](const auto& p) { return !p; })) {
      throw BrokerError("no broker of DIM_BROKER could be reached: " + describe(each, failures));
    }
    for (auto& probe : probes) {
      if (probe) refuseLiveNamesake(*probe, name);
    }
    refreshStatus();

    std::vector<std::unique_ptr<BrokerLinks>> brokers;
    for (std::size_t i = 0; i < n; ++i) {
      auto b = std::make_unique<BrokerLinks>();
      b->settings = each[i];
      b->values = std::make_unique<MqttLink>(
          each[i], valuesClientId(each[i], name), false,
          MqttLink::Callbacks{[this, i] { onValuesConnected(i); },
                              [this, i](const std::string& why) { onLost(i, Link::values, why); },
                              [this, i](const Message& m) { onRequest(i, m); },
                              [this, i](const Outcome& o) { onCompleted(i, Link::values, o); }});
      b->values->setWill(serverTopic(settings.topicPrefix, name));
      b->command = std::make_unique<MqttLink>(
          each[i], commandClientId(each[i], name), true,
          MqttLink::Callbacks{[this, i] { onCommandsConnected(i); },
                              [this, i](const std::string& why) { onLost(i, Link::command, why); },
                              [this, i](const Message& m) { onCommand(i, m); },
                              [this, i](const Outcome& o) { onCompleted(i, Link::command, o); }});
      b->command->disableKeepAlive();
      b->awaited = probes[i] != nullptr;
      brokers.push_back(std::move(b));
    }
    {
      MutexLock lock(mutex_);
      const std::uint32_t largest = largestCommandLocked();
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
    for (std::size_t i = 0; i < n; ++i) {
      if (!probes[i]) continue;
      try {
        link(i, &BrokerLinks::values).connect();
        link(i, &BrokerLinks::command).connect();
      } catch (...) {
        failures[i] = std::current_exception();
        probes[i].reset();
        link(i, &BrokerLinks::values).disconnect();
        MutexLock lock(mutex_);
        BrokerLinks& b = *brokers_[i];
        b.awaited = b.valuesSent = b.commandsSent = b.valuesUp = false;
        b.pendingValues.clear();
        b.pendingCommand.clear();
      }
    }
    if (std::all_of(probes.begin(), probes.end(), [](const auto& p) { return !p; })) {
      {
        MutexLock lock(mutex_);
        brokers_.clear();
        live_ = false;
      }
      if (n == 1) std::rethrow_exception(failures[0]);
      throw BrokerError("no broker of DIM_BROKER could be reached: " + describe(each, failures));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (probes[i]) continue;
      std::cerr << "dim: server '" << name << "' cannot use the broker at " << each[i].address()
                << " now (" << what(failures[i]) << "); it serves on the others and links to it "
                << "when it answers" << std::endl;
      link(i, &BrokerLinks::values).keepTrying();
      link(i, &BrokerLinks::command).keepTrying();
    }
    // Returns once each broker linked above holds every value, the presence record, and the
    // subscriptions.
    std::string refusal, late;
    int refusalCode = 0;
    std::vector<std::string> toCheck;
    {
      MutexLock lock(mutex_);
      initialDone_.waitFor(mutex_, settings.connectTimeout, [&]() REQUIRES(mutex_) {
        return !startRefusal_.empty() || std::all_of(brokers_.begin(), brokers_.end(),
                                                     [](const auto& b) { return settled(*b); });
      });
      refusal = startRefusal_;
      refusalCode = startRefusalCode_;
      for (const auto& b : brokers_) {
        if (!settled(*b)) late += (late.empty() ? "" : ", ") + b->settings.address();
      }
      // One value read back, the smallest: the others' answers came with their publishes.
      const ServiceEntry* smallest = nullptr;
      for (const auto& [service, s] : services_) {
        if (s.empty() || (smallest != nullptr && s.size >= smallest->size)) continue;
        smallest = &s;
        toCheck.assign(1, service);
      }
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
    for (std::size_t i = 0; i < n; ++i) {
      if (probes[i]) checkValues(*probes[i], each[i], toCheck);
    }
    MutexLock lock(mutex_);
    starting_ = false;
    for (auto& b : brokers_) {
      if (b->awaited) b->valuesEver = b->commandEver = true;
    }
    refresher_ = std::thread([this] { refreshPresence(); });
  }

  // With standby set, waits while a live server holds name (see DimServer::waitForName).
  static void waitForName(const std::string& name, const Settings& settings) {
    validateName("server", name);
    settings.validate();
    if (!settings.standby) return;
    bool told = false;
    std::unique_ptr<Client> probe;
    for (;;) {
      std::optional<ServerInfo> holder;
      try {
        if (!probe) probe = std::make_unique<Client>(settings);
        for (const auto& s : probe->servers()) {
          if (s.name == name && liveOther(s)) holder = s;
        }
      } catch (const Error& e) {
        // No broker now: wait for one, the name cannot be taken meanwhile.
        if (!told) {
          std::cerr << "dim: server '" << name << "' on standby: " << e.what() << "; retrying"
                    << std::endl;
        }
        probe.reset();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      if (!holder) {
        if (told) {
          std::cout << "dim: server '" << name << "' is free: this one takes over" << std::endl;
        }
        return;
      }
      if (!told) {
        std::cout << "dim: server '" << name << "' stands by for the live one (pid " << holder->pid
                  << " on " << holder->host << ", started " << holder->started
                  << "); it starts when that one is gone" << std::endl;
        told = true;
      }
      std::this_thread::sleep_for(kStandbyPoll);
    }
  }

  // on a command link's thread, during a handler: an answer to its sender, on the broker that
  // brought the command
  void answer(const std::string& topic, const std::optional<std::string>& correlation,
              const std::string& json) EXCLUDES(mutex_) {
    std::size_t broker = 0;
    {
      MutexLock lock(mutex_);
      broker = answerBroker_;
    }
    answerOn(broker, topic, correlation, json);
  }

  // An answer to a command's or a request's sender, on the broker that brought it, by its
  // values link: QoS 1, not retained, JSON, the correlation data as received.
  void answerOn(std::size_t broker, const std::string& topic,
                const std::optional<std::string>& correlation, const std::string& json)
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!live_ || broker >= brokers_.size()) return;
    brokers_[broker]->values->publish(
        topic, json,
        {.qos = 1, .retain = false, .contentType = kJsonContentType, .correlation = correlation});
  }

  std::size_t largestValue() EXCLUDES(mutex_) {
    std::size_t packet = kMqttLargestPacket;
    MutexLock lock(mutex_);
    for (const auto& b : brokers_) {
      if (const std::uint32_t most = b->values->brokerMaximumPacket(); most != 0) {
        packet = std::min<std::size_t>(packet, most);
      }
    }
    return packet - kHeaderAllowance;
  }

  void statusChanged() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      statusChanged_ = true;
    }
    refreshWake_.notifyAll();
  }

  void setStatusProvider(std::function<std::string()> provider) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    statusProvider_ = std::move(provider);
  }

  // Asks the program for its status with no lock held (it may write a file), and keeps it for
  // the next presence record.
  void refreshStatus() EXCLUDES(mutex_) {
    std::function<std::string()> provider;
    {
      MutexLock lock(mutex_);
      provider = statusProvider_;
    }
    if (!provider) return;
    std::string status;
    try {
      status = provider();
    } catch (const std::exception& e) {
      std::cerr << "dim: the status provider raised: " << e.what() << std::endl;
      return;
    }
    MutexLock lock(mutex_);
    status_ = std::move(status);
  }

  void stop() EXCLUDES(mutex_) {
    std::vector<std::unique_ptr<BrokerLinks>> brokers;
    std::thread refresher;
    std::vector<MqttLink*> commandLinks;
    {
      MutexLock lock(mutex_);
      if (!live_) return;
      stopping_ = true;
      refresher = std::move(refresher_);
      for (auto& b : brokers_) commandLinks.push_back(b->command.get());
    }
    refreshWake_.notifyAll();
    if (refresher.joinable()) refresher.join();
    // The command links go first, each waiting for a running handler: the command in hand ends
    // with its publishes, and every command read before a DISCONNECT is handled (its delivery is
    // acknowledged); the others stay queued in the brokers' sessions.
    for (MqttLink* l : commandLinks) {
      if (l != nullptr) l->disconnect();
    }
    {
      MutexLock lock(mutex_);
      std::vector<std::pair<BrokerLinks*, int>> cleared;
      for (auto& b : brokers_) {
        if (!b->valuesUp) continue;  // a broker away keeps the last will for the link
        const int mid =
            b->values->publish(serverTopic(prefix(), name_), "", {.qos = 1, .retain = true});
        b->pendingValues.insert(mid);
        cleared.emplace_back(b.get(), mid);
      }
      initialDone_.waitFor(mutex_, std::chrono::seconds(2), [&]() REQUIRES(mutex_) {
        return std::all_of(cleared.begin(), cleared.end(), [](const auto& c) {
          return c.first->pendingValues.count(c.second) == 0;
        });
      });
      brokers = std::move(brokers_);
      brokers_.clear();
      live_ = false;
    }
    for (auto& b : brokers) b->command->disconnect();  // done above: returns at once
    for (auto& b : brokers) b->values->disconnect();
  }

 private:
  enum class Link { values, command };

  struct CommandEntry {
    std::string format;
    DimCommand* command;
  };

  // The broker acknowledges a command's delivery to the server only once its handler returned.
  static constexpr int kCommandQos = 1;
  // How often a standby looks whether the name it waits for is free.
  static constexpr std::chrono::milliseconds kStandbyPoll{100};

  const std::string& prefix() const REQUIRES(mutex_) { return settings_.topicPrefix; }

  static std::string what(const std::exception_ptr& e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    } catch (...) {
    }
    return "unknown error";
  }

  // "a:1: why; b:2: why" for the brokers that failed.
  static std::string describe(const std::vector<Settings>& each,
                              const std::vector<std::exception_ptr>& failures) {
    std::string out;
    for (std::size_t i = 0; i < each.size(); ++i) {
      if (!failures[i]) continue;
      out += (out.empty() ? "" : "; ") + each[i].address() + ": " + what(failures[i]);
    }
    return out;
  }

  static bool settled(const BrokerLinks& b) {
    return !b.awaited ||
           (b.valuesSent && b.commandsSent && b.pendingValues.empty() && b.pendingCommand.empty());
  }

  // One of broker i's links; the pointer stays valid, as only stop() clears it.
  MqttLink& link(std::size_t i, std::unique_ptr<MqttLink> BrokerLinks::*which) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return *((*brokers_[i]).*which);
  }

  // The values up to kAnsweredValue went out at QoS 1, each answered with the broker's reason
  // code; larger ones are bounded by the broker's maximum packet size (onValuesConnected).
  // Reading the smallest back checks that the server may also read them (the lists are not
  // read back: at a million folders that took a hundred megabytes). A retained value arrives
  // before a sync marker, so after one sync a missing value is one the broker did not keep; a
  // marker that does not come back is a broker that did not answer.
  void checkValues(Client& probe, const Settings& settings, const std::vector<std::string>& toCheck)
      EXCLUDES(mutex_) {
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

  // A presence record of another process, unless that process is known to be dead on this host.
  static bool liveOther(const ServerInfo& s) {
    if (s.host == hostName() && s.pid == static_cast<long>(getpid())) return false;
    const bool deadHere = s.host == hostName() && s.pid > 0 &&
                          ::kill(static_cast<pid_t>(s.pid), 0) != 0 && errno == ESRCH;
    return !deadHere;
  }

  // Refuses a name that a live server holds: the fixed client ids would take that server's
  // links over. A record left by a dead process on this host does not count.
  static void refuseLiveNamesake(Client& probe, const std::string& name) {
    for (const auto& s : probe.servers()) {
      if (s.name == name && liveOther(s)) {
        throw NameError("server name '" + name + "' is held by a live server (pid " +
                        std::to_string(s.pid) + " on " + s.host + ", started " + s.started +
                        "); stop it first, choose another name, or set DIM_STANDBY=1 to wait "
                        "for it");
      }
    }
  }

  // Another live server's presence record under name, watched for a moment. After a takeover
  // the broker sends this link's last will, and the newcomer's record follows it; a record of
  // this process means the link was merely lost.
  static std::optional<ServerInfo> otherHolder(const Settings& settings, const std::string& name) {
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

  std::uint32_t largestCommandLocked() const REQUIRES(mutex_) {
    std::size_t largest = 0;
    for (const auto& [name, c] : commands_) {
      const std::size_t size = DimCommandAccess::maxSize(*c.command);
      if (size == 0) return 0;  // one command without a bound: announce none
      largest = std::max(largest, size + commandTopic(settings_.topicPrefix, name).size());
    }
    if (largest == 0 || largest > UINT32_MAX - kHeaderAllowance) return 0;
    return static_cast<std::uint32_t>(largest) + kHeaderAllowance;
  }

  // At QoS 1 during a start, whose answers say whether the broker took each value; at 0 after.
  void publishValueLocked(BrokerLinks& b, const std::string& name, int qos = 0) REQUIRES(mutex_) {
    const ServiceEntry& s = services_.at(name);
    const std::string number = s.bound != nullptr ? int32Bytes(*s.bound) : std::string();
    const std::string_view bytes =
        s.bound != nullptr ? std::string_view(number) : std::string_view(s.data, s.size);
    const int mid = b.values->publish(
        serviceTopic(prefix(), name), bytes,
        {.qos = qos, .retain = true, .user = {{"format", s.format}, {"server", name_}}});
    if (qos > 0) b.pendingValues.insert(mid);
  }
  void publishValueLocked(const std::string& name) REQUIRES(mutex_) {
    for (auto& b : brokers_) publishValueLocked(*b, name);
  }

  // At QoS 1 (the fence of a connection) its answer is awaited; refreshes and changes go at 0.
  void publishPresenceLocked(BrokerLinks& b, int qos) REQUIRES(mutex_) {
    ServerInfo info{name_,   hostName(), static_cast<long>(getpid()), started_, kVersion, {}, {},
                    status_, {}};
    for (const auto& [name, s] : services_) {
      info.services.push_back({name, s.format, s.empty()});
    }
    for (const auto& [name, c] : commands_) info.commands.push_back({name, c.format});
    for (const auto& [name, q] : rpcs_) info.requests.push_back({name});
    const int mid = b.values->publish(serverTopic(prefix(), name_), encodePresence(info),
                                      {.qos = qos,
                                       .retain = true,
                                       .expiry = settings_.presenceExpiry,
                                       .contentType = kPresenceContentType});
    if (qos > 0) b.pendingValues.insert(mid);
  }

  void subscribeCommandLocked(BrokerLinks& b, const std::string& name) REQUIRES(mutex_) {
    // A retained message on a command topic is never a command: none is sent at subscription,
    // and the retain flag of the others is kept so that onCommand can drop them.
    const int mid =
        b.command->subscribe(commandTopic(prefix(), name),
                             {.qos = kCommandQos, .retainAsPublished = true, .noRetained = true});
    if (mid != 0) b.pendingCommand.insert(mid);
  }

  // Requests are not kept for an absent server: the values link's session is clean. QoS 1, so
  // that a request lost on the way in is sent again by the broker while the link lives.
  void subscribeRpcLocked(BrokerLinks& b, const std::string& name) REQUIRES(mutex_) {
    const int mid = b.values->subscribe(rpcTopic(prefix(), name), {.qos = 1, .noRetained = true});
    if (mid != 0) b.pendingValues.insert(mid);
  }

  // on the refresh thread, from the start to the stop
  void refreshPresence() EXCLUDES(mutex_) {
    for (;;) {
      {
        MutexLock lock(mutex_);
        refreshWake_.waitFor(mutex_, settings_.presenceRefresh,
                             [&]() REQUIRES(mutex_) { return stopping_ || statusChanged_; });
        if (stopping_) return;
        // A changed status goes out at most once a second, however many commands come.
        if (statusChanged_) {
          refreshWake_.waitFor(mutex_, kStatusInterval,
                               [&]() REQUIRES(mutex_) { return stopping_; });
          if (stopping_) return;
        }
        statusChanged_ = false;
      }
      refreshStatus();
      // A failed publish (a broker gone) must not end the process: the next refresh tries again.
      MutexLock lock(mutex_);
      if (stopping_ || !live_) continue;
      for (auto& b : brokers_) {
        try {
          publishPresenceLocked(*b, 0);
        } catch (const std::exception& e) {
          std::cerr << "dim: refreshing the presence record on the broker at "
                    << b->settings.address() << ": " << e.what() << std::endl;
        }
      }
    }
  }

  // on broker i's values link's thread, after every accepted connection
  void onValuesConnected(std::size_t i) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!live_) return;
    BrokerLinks& b = *brokers_[i];
    if (const std::uint32_t most = b.values->brokerMaximumPacket(); most != 0) {
      for (const auto& [name, s] : services_) {
        if (s.size + kHeaderAllowance <= most) continue;
        const std::string message =
            "the value of service '" + name + "' has " + std::to_string(s.size) +
            " bytes, more than the broker at " + b.settings.address() +
            " takes in a packet (its maximum packet size is " + std::to_string(most) +
            "); raise the broker's max_packet_size (and "
            "message_size_limit) above the value and 4096 bytes";
        if (starting_ && startRefusal_.empty()) startRefusal_ = message;
        if (!starting_ && reported_.insert("size:" + b.settings.address() + name).second) {
          std::cerr << "dim: " << message << " (reported once)" << std::endl;
        }
      }
    }
    for (const auto& [name, s] : services_) {
      publishValueLocked(b, name, starting_ && s.size <= kAnsweredValue ? 1 : 0);
    }
    for (const auto& [name, q] : rpcs_) subscribeRpcLocked(b, name);
    publishPresenceLocked(b, 1);
    report(b, "values", b.valuesEver);
    b.valuesSent = b.valuesUp = true;
    initialDone_.notifyAll();
  }

  // on broker i's command link's thread, after every accepted connection
  void onCommandsConnected(std::size_t i) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!live_) return;
    BrokerLinks& b = *brokers_[i];
    for (const auto& [name, c] : commands_) subscribeCommandLocked(b, name);
    report(b, "command", b.commandEver);
    b.commandsSent = true;
    initialDone_.notifyAll();
  }

  // A broker linked after the start says "connected to" once, then "is back on".
  void report(const BrokerLinks& b, const char* link, bool& ever) REQUIRES(mutex_) {
    std::cerr << "dim: server '" << name_ << "' " << link << " link "
              << (ever ? "is back on" : "connected to") << " the broker at " << b.settings.address()
              << std::endl;
    if (!starting_) ever = true;
  }

  // on either link's thread
  void onLost(std::size_t i, Link link, const std::string& why) EXCLUDES(mutex_) {
    Settings settings;
    std::string name;
    {
      MutexLock lock(mutex_);
      if (stopping_ || !live_) return;
      BrokerLinks& b = *brokers_[i];
      // Subscriptions of a lost connection are never answered; the next connection makes them
      // again, and a start in progress waits for those answers instead.
      if (link == Link::command) {
        b.commandsSent = false;
        b.pendingCommand.clear();
      } else {
        b.valuesUp = false;
      }
      std::cerr << "dim: server '" << name_ << "' " << (link == Link::values ? "values" : "command")
                << " link lost the broker at " << b.settings.address() << " (" << why
                << "); retrying" << std::endl;
      settings = b.settings;
      name = name_;
    }
    // The broker closes a connection taken over by the same client id without saying so: look
    // whether another server now holds the name before taking the connection back.
    if (const auto other = otherHolder(settings, name)) {
      static std::atomic<bool> ending{false};
      if (ending.exchange(true)) return;
      std::cout.flush();
      std::cerr << "dim: server '" << name << "': another server took the name (pid " << other->pid
                << " on " << other->host << ", started " << other->started << "); this one stops"
                << std::endl;
      std::_Exit(1);
    }
  }

  // on either link's thread
  void onCompleted(std::size_t i, Link link, const Outcome& o) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!live_) return;
    BrokerLinks& b = *brokers_[i];
    (link == Link::values ? b.pendingValues : b.pendingCommand).erase(o.mid);
    if (o.refused()) {
      const std::string message = o.describe() + " to server '" + name_ + "' on the broker at " +
                                  b.settings.address() + "; check the broker's ACL for " +
                                  who(settings_);
      if (starting_) {
        if (startRefusal_.empty()) {
          startRefusal_ = message;
          startRefusalCode_ = o.reason;
        }
      } else if (reported_.insert(b.settings.address() + " " + o.topic).second) {
        std::cerr << "dim: " << message << " (reported once, not retried)" << std::endl;
      }
    }
    initialDone_.notifyAll();
  }

  // on broker i's command link's thread: runs the handler before the delivery is acknowledged.
  // Handlers of every broker run one at a time: the other brokers' command links wait here.
  void onCommand(std::size_t i, const Message& m) EXCLUDES(mutex_, handling_) {
    MutexLock one(handling_);
    DimCommand* command = nullptr;
    std::string name, prefixNow;
    {
      MutexLock lock(mutex_);
      const auto found = commandOf(prefix(), m.topic);
      // Even while stopping: a delivery read is acknowledged, so it is handled (stop() takes the
      // command links down first; live_ goes only after them).
      if (!found || !live_) return;
      name = *found;
      if (m.retain) {
        if (reported_.insert(m.topic).second) {
          std::cerr << "dim: server '" << name_ << "' ignores retained messages on '" << m.topic
                    << "': commands are never retained (reported once)" << std::endl;
        }
        return;
      }
      auto it = commands_.find(name);
      if (it == commands_.end()) return;
      command = it->second.command;
      running_ = command;
      handlerThread_ = std::this_thread::get_id();
      answerBroker_ = i;
      prefixNow = prefix();
      // A command delivered on this link proves its session's subscriptions are in force: a
      // resumed session with a backlog delivers commands before the SUBACKs, which then wait
      // behind their handlers, and the start must not time out for that.
      if (i < brokers_.size() && brokers_[i]->commandsSent) {
        brokers_[i]->pendingCommand.clear();
        initialDone_.notifyAll();
      }
    }
    DimCommandAccess::setData(*command, m.payload);
    Route route = routeOf(prefixNow, m, i);
    DimCommandAccess::setRoute(*command, std::move(route.sender), std::move(route.replyTopic),
                               route.correlation);
    try {
      command->commandHandler();
    } catch (const std::exception& e) {
      std::cerr << "dim: the handler of command '" << name << "' raised: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "dim: the handler of command '" << name << "' raised an unknown exception"
                << std::endl;
    }
    DimCommandAccess::release(*command);
#if defined(__GLIBC__)
    if (m.payload.size() >= kLargePayload) malloc_trim(0);  // the heap keeps large frees otherwise
#endif
    MutexLock lock(mutex_);
    running_ = nullptr;
    handlerThread_ = std::thread::id();
    idle_.notifyAll();
  }

  // on broker i's values link's thread: queues a request for its worker, or answers busy at once
  void onRequest(std::size_t i, const Message& m) EXCLUDES(mutex_);

  static constexpr const char* kVersion = DIM_SOFTWARE_VERSION;

  Mutex handling_;  // held while a handler runs, taken before mutex_
  Mutex mutex_;     // guards everything below; publish calls under it only queue packets
  std::map<std::string, ServiceEntry> services_ GUARDED_BY(mutex_);
  std::map<std::string, CommandEntry> commands_ GUARDED_BY(mutex_);
  std::map<std::string, DimRpc::Queue*> rpcs_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<BrokerLinks>> brokers_ GUARDED_BY(mutex_);  // set while started
  bool live_ GUARDED_BY(mutex_) = false;                                  // started
  Settings settings_ GUARDED_BY(mutex_);
  std::string name_ GUARDED_BY(mutex_);
  std::string started_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool starting_ GUARDED_BY(mutex_) = false;
  std::string startRefusal_ GUARDED_BY(mutex_);        // the first refusal while starting
  int startRefusalCode_ GUARDED_BY(mutex_) = 0;        // its reason code
  std::set<std::string> reported_ GUARDED_BY(mutex_);  // topics refused after the start
  CondVar initialDone_;
  std::thread refresher_ GUARDED_BY(mutex_);
  CondVar refreshWake_;
  std::function<std::string()> statusProvider_ GUARDED_BY(mutex_);
  std::string status_ GUARDED_BY(mutex_);          // the provider's last answer
  bool statusChanged_ GUARDED_BY(mutex_) = false;  // refresh the record soon
  static constexpr std::chrono::seconds kStatusInterval{1};
  std::thread::id handlerThread_ GUARDED_BY(mutex_);  // the thread running a handler now
  DimCommand* running_ GUARDED_BY(mutex_) = nullptr;  // the command whose handler runs now
  std::size_t answerBroker_ GUARDED_BY(mutex_) = 0;   // the broker the running command came on
  CondVar idle_;
};

}  // namespace
}  // namespace dim::detail

// A request's worker: its queue and the thread that empties it, one request at a time.
struct DimRpc::Queue {
  struct Request {
    std::string bytes;
    dim::detail::Route route;
  };
  Queue(std::string n, Handler h, std::size_t l, std::string b, std::size_t m)
      : name(std::move(n)), handler(std::move(h)), limit(l), busy(std::move(b)), maxSize(m) {
    worker = std::thread([this] { serve(); });
  }
  ~Queue() {
    {
      dim::detail::MutexLock lock(mutex);
      stopping = true;
    }
    wake.notifyAll();
    worker.join();
  }
  // False when the queue is full: the caller answers busy.
  bool push(Request r) EXCLUDES(mutex) {
    {
      dim::detail::MutexLock lock(mutex);
      if (stopping || waiting.size() >= limit) return false;
      waiting.push_back(std::move(r));
    }
    wake.notifyAll();
    return true;
  }
  void serve() EXCLUDES(mutex);

  const std::string name;
  const Handler handler;
  const std::size_t limit;
  const std::string busy;
  const std::size_t maxSize;
  dim::detail::Mutex mutex;
  dim::detail::CondVar wake;
  std::deque<Request> waiting GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
  std::thread worker;
};

namespace dim::detail {
namespace {

void ServerCore::onRequest(std::size_t i, const Message& m) {
  std::string prefixNow;
  {
    MutexLock lock(mutex_);
    prefixNow = prefix();
  }
  Route route = routeOf(prefixNow, m, i);
  if (route.replyTopic.empty() || m.retain) return;  // nobody to answer: not worth a read
  const std::string topic = route.replyTopic;
  const auto correlation = route.correlation;
  const std::size_t broker = route.broker;
  std::string busy;
  {
    // Pushed under the core's mutex: removeRpc takes the queue out under it, before it goes.
    MutexLock lock(mutex_);
    const auto found = rpcOf(prefix(), m.topic);
    if (!found || stopping_ || !live_) return;
    auto it = rpcs_.find(*found);
    if (it == rpcs_.end()) return;
    const std::size_t keep = std::min(m.payload.size(), it->second->maxSize + 1);
    if (it->second->push({std::string(m.payload.substr(0, keep)), std::move(route)})) return;
    busy = it->second->busy;
  }
  answerOn(broker, topic, correlation, busy);
}

}  // namespace
}  // namespace dim::detail

using dim::detail::ServerCore;

void DimRpc::Queue::serve() {
  for (;;) {
    Request r;
    {
      dim::detail::MutexLock lock(mutex);
      wake.waitUntil(mutex, dim::detail::CondVar::Clock::time_point::max(),
                     [&]() REQUIRES(mutex) { return stopping || !waiting.empty(); });
      if (stopping) return;
      r = std::move(waiting.front());
      waiting.pop_front();
    }
    std::string json;
    try {
      json = handler(r.bytes, r.route.sender);
    } catch (const std::exception& e) {
      std::cerr << "dim: the handler of request '" << name << "' raised: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "dim: the handler of request '" << name << "' raised an unknown exception"
                << std::endl;
    }
    if (!json.empty())
      ServerCore::instance().answerOn(r.route.broker, r.route.replyTopic, r.route.correlation,
                                      json);
  }
}

DimRpc::DimRpc(const char* name, Handler handler, std::size_t queueLimit, std::string busyAnswer,
               std::size_t maxSize)
    : name_(name == nullptr ? "" : name),
      queue_(std::make_unique<Queue>(name_, std::move(handler), queueLimit, std::move(busyAnswer),
                                     maxSize)) {
  ServerCore::instance().addRpc(name_, queue_.get());
}

DimRpc::~DimRpc() {
  ServerCore::instance().removeRpc(name_, queue_.get());
}

void DimServer::start(const char* name) {
  start(name, dim::Settings::fromEnv());
}
void DimServer::start(const char* name, const dim::Settings& settings) {
  ServerCore::instance().start(name == nullptr ? "" : name, settings);
}
void DimServer::waitForName(const char* name) {
  waitForName(name, dim::Settings::fromEnv());
}
void DimServer::waitForName(const char* name, const dim::Settings& settings) {
  ServerCore::waitForName(name == nullptr ? "" : name, settings);
}
void DimServer::stop() {
  ServerCore::instance().stop();
}
std::size_t DimServer::largestValue() {
  return ServerCore::instance().largestValue();
}
void DimServer::statusChanged() {
  ServerCore::instance().statusChanged();
}
void DimServer::setStatusProvider(std::function<std::string()> provider) {
  ServerCore::instance().setStatusProvider(std::move(provider));
}

DimService::DimService(const char* name, const char* format, const void* address, int size)
    : name_(name == nullptr ? "" : name) {
  if (size < 0 || (size > 0 && address == nullptr)) {
    throw dim::Error("service '" + name_ + "': created with a negative size or a null address");
  }
  dim::detail::ServiceEntry entry;
  entry.format = format == nullptr ? "" : format;
  entry.data = static_cast<const char*>(address);
  entry.size = static_cast<std::size_t>(size);
  ServerCore::instance().addService(name_, std::move(entry));
}

DimService::DimService(const char* name, int& value) : name_(name == nullptr ? "" : name) {
  dim::detail::ServiceEntry entry;
  entry.format = "I";
  entry.bound = &value;
  ServerCore::instance().addService(name_, std::move(entry));
}

DimService::~DimService() {
  ServerCore::instance().removeService(name_);
}

void DimService::updateService(const void* address, int size) {
  ServerCore::instance().updateService(name_, address, size);
}

void DimService::updateService() {
  ServerCore::instance().republish(name_);
}

DimCommand::DimCommand(const char* name, const char* format, std::size_t maxSize)
    : name_(name == nullptr ? "" : name), maxSize_(maxSize) {
  ServerCore::instance().addCommand(name_, format == nullptr ? "" : format, this);
}

DimCommand::~DimCommand() {
  ServerCore::instance().removeCommand(name_, this);
}

void DimCommand::answer(const std::string& json) {
  if (replyTopic_.empty()) return;
  ServerCore::instance().answer(replyTopic_, correlation_, json);
}
