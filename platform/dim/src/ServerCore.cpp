// The server core as it runs: the registry's changes carried to every broker, the hand-over from
// the start (goLive), the stop, the answers and retained messages, and what the links' callbacks
// do. The start's own steps are in ServerStart.cpp.
#include "ServerCore.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "CommandAccess.h"
#include "Guard.h"
#include "MemoryPolicy.h"
#include "NameWatch.h"
#include "Requests.h"
#include "Topics.h"
#include "dim/Exception.h"

namespace dim::detail {
namespace {

// A pass of retained messages waits while this many (or this many bytes) are unanswered on a
// broker: libmosquitto keeps a copy of each until its answer, and the broker's fan-out keeps up.
constexpr std::size_t kRetainedWindow = 1000;
constexpr std::size_t kRetainedWindowBytes = 16 << 20;

}  // namespace

// One pass's brokers: what it publishes goes to those still linked.
class ServerCore::RetainedSink : public DimRetainedSink {
 public:
  RetainedSink(ServerCore& core, std::set<std::size_t> targets)
      : core_(core), targets_(std::move(targets)) {}
  bool waitForRoom() override { return core_.waitForRoom(targets_); }
  void publish(const DimRetained& message) override { core_.publishRetained(message, &targets_); }

 private:
  ServerCore& core_;
  std::set<std::size_t> targets_;
};

ServerCore& ServerCore::instance() {
  static ServerCore core;
  return core;
}

void ServerCore::addService(const std::string& name, ServiceEntry entry) {
  MutexLock lock(mutex_);
  registry_.addService(name, std::move(entry));
  if (live_) {
    publishValueLocked(name);
    publishPresenceLocked();
  }
}

void ServerCore::removeService(const std::string& name) {
  MutexLock lock(mutex_);
  if (!registry_.removeService(name) || !live_) return;
  for (auto& b : brokers_) {
    b->withdrawValue(prefix(), name);
    publishPresenceLocked(*b, 0);
  }
}

void ServerCore::updateService(const std::string& name, const void* address, int size,
                               std::vector<std::pair<std::string, std::string>>* properties) {
  if (size < 0 || (size > 0 && address == nullptr)) {
    throw Error("service '" + name + "': update with a negative size or a null address");
  }
  MutexLock lock(mutex_);
  ServiceEntry* s = registry_.service(name);
  if (s == nullptr) return;
  const bool wasEmpty = s->empty();
  s->data = static_cast<const char*>(address);
  s->size = static_cast<std::size_t>(size);
  if (properties != nullptr) s->properties = std::move(*properties);
  if (!live_) return;  // held until the start
  publishValueLocked(name);
  if (wasEmpty != s->empty()) publishPresenceLocked();
}

void ServerCore::republish(const std::string& name) {
  MutexLock lock(mutex_);
  if (live_ && registry_.service(name) != nullptr) publishValueLocked(name);
}

void ServerCore::addCommand(const std::string& name, const std::string& format,
                            DimCommand* command) {
  MutexLock lock(mutex_);
  registry_.addCommand(name, format, command);
  if (live_) {
    for (auto& b : brokers_) {
      b->subscribeCommand(prefix(), name);
      publishPresenceLocked(*b, 0);
    }
  }
}

void ServerCore::removeCommand(const std::string& name, DimCommand* command) {
  MutexLock lock(mutex_);
  if (!registry_.removeCommand(name, command)) return;
  if (live_) {
    for (auto& b : brokers_) {
      b->unsubscribeCommand(prefix(), name);
      publishPresenceLocked(*b, 0);
    }
  }
  // Its handler may be running on a command link's thread: wait for it to return.
  if (std::this_thread::get_id() != handlerThread_) {
    idle_.waitUntil(mutex_, CondVar::Clock::time_point::max(),
                    [&]() REQUIRES(mutex_) { return running_ != command; });
  }
}

void ServerCore::addRpc(const std::string& name, DimRpc::Queue* queue) {
  MutexLock lock(mutex_);
  registry_.addRpc(name, queue);
  if (live_) {
    for (auto& b : brokers_) {
      b->subscribeRpc(prefix(), name);
      publishPresenceLocked(*b, 0);
    }
  }
}

void ServerCore::removeRpc(const std::string& name, DimRpc::Queue* queue) {
  MutexLock lock(mutex_);
  if (!registry_.removeRpc(name, queue)) return;
  if (live_) {
    for (auto& b : brokers_) {
      b->unsubscribeRpc(prefix(), name);
      publishPresenceLocked(*b, 0);
    }
  }
}

bool ServerCore::turning() {
  MutexLock lock(mutex_);
  if (!live_ || stopping_) return false;
  // The values links: their threads run no handler (requests are queued to workers), so one
  // that does not come round is stuck, not busy.
  return std::all_of(brokers_.begin(), brokers_.end(),
                     [](const auto& b) { return b->values->turning(); });
}

void ServerCore::reloadCredentials() {
  MutexLock lock(mutex_);
  for (auto& b : brokers_) {
    b->values->reloadCredentials();
    b->command->reloadCredentials();
  }
}

void ServerCore::goLive() {
  std::chrono::seconds refresh{};
  {
    MutexLock lock(mutex_);
    starting_ = false;
    for (auto& b : brokers_) {
      if (b->awaited) b->valuesEver = b->commandEver = true;
    }
    refresh = settings_.presenceRefresh;
    // Every broker linked now gets the program's retained messages; one linked later, when it is.
    passes_.start([this](std::set<std::size_t> brokers) -> std::unique_ptr<DimRetainedSink> {
      return std::make_unique<RetainedSink>(*this, std::move(brokers));
    });
    for (std::size_t i = 0; i < brokers_.size(); ++i) {
      if (brokers_[i]->valuesUp) passes_.want(i);
    }
  }
  presence_.startRefreshing(refresh, [this] {
    MutexLock lock(mutex_);
    if (stopping_ || !live_) return;
    // One broker's failed publish (a broker gone) must not keep the others' records stale.
    for (auto& b : brokers_) {
      try {
        publishPresenceLocked(*b, 0);
      } catch (const std::exception& e) {
        std::cerr << "dim: refreshing the presence record on the broker at "
                  << b->settings.address() << ": " << e.what() << std::endl;
      }
    }
  });
}

void ServerCore::stop() {
  std::vector<std::unique_ptr<BrokerLinks>> brokers;
  std::vector<MqttLink*> commandLinks;
  {
    MutexLock lock(mutex_);
    if (!live_) return;
    stopping_ = true;
    for (auto& b : brokers_) commandLinks.push_back(b->command.get());
  }
  presence_.stopRefreshing();
  room_.notifyAll();
  passes_.stop();  // a pass ends at its next wait for room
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
      cleared.emplace_back(b.get(), b->clearPresence(serverTopic(prefix(), name_)));
    }
    initialDone_.waitFor(mutex_, std::chrono::seconds(2), [&]() REQUIRES(mutex_) {
      return std::all_of(cleared.begin(), cleared.end(),
                         [](const auto& c) { return c.first->pendingValues.count(c.second) == 0; });
    });
    brokers = std::move(brokers_);
    brokers_.clear();
    live_ = false;
  }
  for (auto& b : brokers) b->command->disconnect();  // done above: returns at once
  for (auto& b : brokers) b->values->disconnect();
}

void ServerCore::answer(const std::string& topic, const std::optional<std::string>& correlation,
                        const std::string& json) {
  std::size_t broker = 0;
  {
    MutexLock lock(mutex_);
    broker = answerBroker_;
  }
  answerOn(broker, topic, correlation, json);
}

void ServerCore::answerOn(std::size_t broker, const std::string& topic,
                          const std::optional<std::string>& correlation, const std::string& json) {
  MutexLock lock(mutex_);
  if (!live_ || broker >= brokers_.size()) return;
  brokers_[broker]->answer(topic, correlation, json);
}

void ServerCore::publishRetained(const DimRetained& message, const std::set<std::size_t>* only) {
  if (message.topic.empty() ||
      message.topic.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
    throw Error("cannot publish a retained message on '" + message.topic +
                "': a topic holds no '+', '#' or NUL and is not empty");
  }
  MutexLock lock(mutex_);
  if (!live_ || stopping_) return;
  for (std::size_t i = 0; i < brokers_.size(); ++i) {
    BrokerLinks& b = *brokers_[i];
    if (!b.valuesUp || (only != nullptr && only->count(i) == 0)) continue;
    b.publishRetained(prefix(), message);
  }
}

void ServerCore::republishRetained() {
  MutexLock lock(mutex_);
  if (!live_ || stopping_ || starting_) return;  // the start asks for every broker anyway
  for (std::size_t i = 0; i < brokers_.size(); ++i) {
    if (brokers_[i]->valuesUp) passes_.want(i);
  }
}

bool ServerCore::waitForRoom(std::set<std::size_t>& targets) {
  MutexLock lock(mutex_);
  for (;;) {
    if (!live_ || stopping_) return false;
    for (auto t = targets.begin(); t != targets.end();) {
      t = *t < brokers_.size() && brokers_[*t]->valuesUp ? std::next(t) : targets.erase(t);
    }
    if (targets.empty()) return false;
    const bool room =
        std::all_of(targets.begin(), targets.end(), [&](std::size_t t) REQUIRES(mutex_) {
          const BrokerLinks& b = *brokers_[t];
          return b.pendingRetained.size() < kRetainedWindow &&
                 b.pendingRetainedBytes < kRetainedWindowBytes;
        });
    if (room) return true;
    // Woken by every answer and loss; the time limit is for a link whose loss is not seen yet.
    const std::uint64_t seen = roomSignals_;
    room_.waitFor(mutex_, std::chrono::seconds(1),
                  [&]() REQUIRES(mutex_) { return roomSignals_ != seen || stopping_; });
  }
}

std::size_t ServerCore::largestValue() {
  std::size_t packet = kMqttLargestPacket;
  MutexLock lock(mutex_);
  for (const auto& b : brokers_) {
    if (const std::uint32_t most = b->values->brokerMaximumPacket(); most != 0) {
      packet = std::min<std::size_t>(packet, most);
    }
  }
  return packet - kHeaderAllowance;
}

MqttLink& ServerCore::link(std::size_t i, std::unique_ptr<MqttLink> BrokerLinks::*which) {
  MutexLock lock(mutex_);
  return *((*brokers_[i]).*which);
}

// At QoS 1 during a start, whose answers say whether the broker took each value; at 0 after.
void ServerCore::publishValueLocked(BrokerLinks& b, const std::string& name, int qos) {
  b.publishValue(prefix(), name_, name, *registry_.service(name), qos);
}

void ServerCore::publishValueLocked(const std::string& name) {
  for (auto& b : brokers_) {
    // Too large for this broker: it keeps the value published before.
    if (b->oversized(name, *registry_.service(name))) {
      reportOversizedLocked(*b);
      continue;
    }
    publishValueLocked(*b, name, 0);
  }
}

void ServerCore::publishPresenceLocked(BrokerLinks& b, int qos) {
  b.publishPresence(serverTopic(prefix(), name_), presence_.record(name_, started_, registry_),
                    settings_.presenceExpiry, qos);
}

void ServerCore::publishPresenceLocked() {
  for (auto& b : brokers_) publishPresenceLocked(*b, 0);
}

bool ServerCore::reportOversizedLocked(const BrokerLinks& b) {
  bool any = false;
  for (const auto& [name, s] : registry_.services()) {
    const auto message = b.oversized(name, s);
    if (!message) continue;
    any = true;
    if (reported_.insert("size:" + b.settings.address() + name).second) {
      std::cerr << "dim: " << *message
                << "; the broker keeps the values published before (reported once)" << std::endl;
    }
  }
  return any;
}

void ServerCore::report(const BrokerLinks& b, const char* link, bool& ever) {
  std::cerr << "dim: server '" << name_ << "' " << link << " link "
            << (ever ? "is back on" : "connected to") << " the broker at " << b.settings.address()
            << std::endl;
  if (!starting_) ever = true;
}

// on broker i's values link's thread, after every accepted connection
void ServerCore::onValuesConnected(std::size_t i) {
  MutexLock lock(mutex_);
  if (!live_) return;
  BrokerLinks& b = *brokers_[i];
  // The values go together: with one of them too large for this broker, the buffer values it
  // holds stay those published before, not a mix of old and new.
  const bool holdBack = reportOversizedLocked(b);
  for (const auto& [name, s] : registry_.services()) {
    if (holdBack && s.bound == nullptr) continue;
    publishValueLocked(b, name, starting_ ? startQos(s.size) : 0);
  }
  for (const auto& [name, q] : registry_.rpcs()) b.subscribeRpc(prefix(), name);
  publishPresenceLocked(b, 1);
  // A broker linked again may have lost the program's retained messages (a restart without
  // them saved): they are published again.
  if (!starting_) passes_.want(i);
  report(b, "values", b.valuesEver);
  b.valuesSent = b.valuesUp = true;
  initialDone_.notifyAll();
}

// on broker i's command link's thread, after every accepted connection
void ServerCore::onCommandsConnected(std::size_t i) {
  MutexLock lock(mutex_);
  if (!live_) return;
  BrokerLinks& b = *brokers_[i];
  for (const auto& [name, c] : registry_.commands()) b.subscribeCommand(prefix(), name);
  report(b, "command", b.commandEver);
  b.commandsSent = true;
  initialDone_.notifyAll();
}

// on either link's thread
void ServerCore::onLost(std::size_t i, Link link, const std::string& why) {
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
      b.forgetRetained();
      ++roomSignals_;
      room_.notifyAll();
    }
    std::cerr << "dim: server '" << name_ << "' " << (link == Link::values ? "values" : "command")
              << " link lost the broker at " << b.settings.address() << " (" << why << "); retrying"
              << std::endl;
    settings = b.settings;
    name = name_;
  }
  // The broker closes a connection taken over by the same client id without saying so: look
  // whether another server now holds the name before taking the connection back.
  endIfTakenOver(settings, name);
}

// on either link's thread
void ServerCore::onCompleted(std::size_t i, Link link, const Outcome& o) {
  MutexLock lock(mutex_);
  if (!live_) return;
  BrokerLinks& b = *brokers_[i];
  (link == Link::values ? b.pendingValues : b.pendingCommand).erase(o.mid);
  if (link == Link::values) {
    if (const auto r = b.pendingRetained.find(o.mid); r != b.pendingRetained.end()) {
      b.pendingRetainedBytes -= r->second;
      b.pendingRetained.erase(r);
      ++roomSignals_;
      room_.notifyAll();
    }
  }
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
void ServerCore::onCommand(std::size_t i, const Message& m) {
  MutexLock one(handling_);
  std::string name, prefixNow;
  DimCommand* command = takeCommand(i, m.topic, m.retain, name, prefixNow);
  if (command == nullptr) return;
  // Whatever fails from here on, the command counts as handled (its delivery is acknowledged)
  // and the next one is taken: a handler's exception is its own to report.
  guarded(("the handler of command '" + name + "'").c_str(), "the next command is taken", [&] {
    DimCommandAccess::setData(*command, m.payload);
    Route route = routeFrom(i, prefixNow, m, "command");
    DimCommandAccess::setRoute(*command, std::move(route.sender), std::move(route.replyTopic),
                               route.correlation);
    command->commandHandler();
  });
  DimCommandAccess::release(*command);
  afterHandled(m.payload.size());
  handlerDone();
}

// on a command link's thread, with group commit: the message kept until the link has read what
// was there (its acknowledgement waits until then)
void ServerCore::onBatchedCommand(const Message& m, Inbox& inbox) {
  Received r;
  r.topic = m.topic;
  r.retain = m.retain;
  r.route.properties = m.properties;
  r.route.responseTopic = m.responseTopic;
  r.route.correlation = m.correlation;
  r.data.reserve(m.payload.size() + 1);
  r.data.assign(m.payload.begin(), m.payload.end());
  r.data.push_back('\0');
  inbox.push_back(std::move(r));
}

// on broker i's command link's thread, once it has read what was there: each run of deliveries
// of one command goes to its batchHandler (up to its batch limit), before any is acknowledged.
void ServerCore::onCommandsRead(std::size_t i, Inbox& inbox) {
  Inbox read;
  read.swap(inbox);
  MutexLock one(handling_);
  for (std::size_t k = 0; k < read.size();) {
    std::string name, prefixNow;
    DimCommand* command = takeCommand(i, read[k].topic, read[k].retain, name, prefixNow);
    if (command == nullptr) {
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    while (end < read.size() && end - k < DimCommandAccess::batchLimit(*command) &&
           !read[end].retain && read[end].topic == read[k].topic) {
      ++end;
    }
    std::vector<DimCommandAccess::Received> deliveries;
    std::size_t largest = 0;
    for (std::size_t j = k; j < end; ++j) {
      Route route = routeFrom(i, prefixNow, read[j].route, "command");
      largest = std::max(largest, read[j].data.size());
      deliveries.push_back({std::move(read[j].data), std::move(route.sender),
                            std::move(route.replyTopic), std::move(route.correlation)});
    }
    guarded(("the handler of command '" + name + "'").c_str(), "the next command is taken", [&] {
      DimCommandAccess::setBatch(*command, deliveries);
      command->batchHandler();
    });
    DimCommandAccess::release(*command);
    afterHandled(largest);
    handlerDone();
    k = end;
  }
}

void ServerCore::handlerDone() {
  MutexLock lock(mutex_);
  running_ = nullptr;
  handlerThread_ = std::thread::id();
  idle_.notifyAll();
}

DimCommand* ServerCore::takeCommand(std::size_t i, const std::string& topic, bool retain,
                                    std::string& name, std::string& prefixNow) {
  DimCommand* command = nullptr;
  {
    MutexLock lock(mutex_);
    const auto found = commandOf(prefix(), topic);
    // Even while stopping: a delivery read is acknowledged, so it is handled (stop() takes the
    // command links down first; live_ goes only after them).
    if (!found || !live_) return nullptr;
    name = *found;
    if (retain) {
      if (reported_.insert(topic).second) {
        std::cerr << "dim: server '" << name_ << "' ignores retained messages on '" << topic
                  << "': commands are never retained (reported once)" << std::endl;
      }
      return nullptr;
    }
    command = registry_.command(name);
    if (command == nullptr) return nullptr;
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
  return command;
}

Route ServerCore::routeFrom(std::size_t i, const std::string& prefix, const Message& m,
                            const char* kind) {
  bool logins = false;
  {
    MutexLock lock(mutex_);
    logins = !settings_.username.empty();
  }
  Route route = routeOf(prefix, m, i, logins);
  if (!route.unnamed) return route;
  MutexLock lock(mutex_);
  if (reported_.insert(std::string("unnamed ") + kind).second) {
    std::cerr << "dim: server '" << name_ << "' got a " << kind << " whose sender the broker did "
              << "not name (no user property '" << kSenderProperty << "'): it gets no answer, as "
              << "will any such " << kind << " (without the deploy/ guard plugin on the broker, or "
              << "from a last will, nobody vouches for its sender; reported once)" << std::endl;
  }
  return route;
}

// on broker i's values link's thread: queues a request for its worker, or answers busy at once
void ServerCore::onRequest(std::size_t i, const Message& m) {
  std::string prefixNow;
  {
    MutexLock lock(mutex_);
    prefixNow = prefix();
  }
  Route route = routeFrom(i, prefixNow, m, "request");
  if (route.replyTopic.empty() || m.retain) return;  // nobody to answer: not worth a read
  std::optional<DimRpc::Queue::Request> refused;
  std::string busy;
  {
    // Pushed under the core's mutex: removeRpc takes the queue out under it, before it goes.
    MutexLock lock(mutex_);
    const auto found = rpcOf(prefix(), m.topic);
    if (!found || stopping_ || !live_) return;
    DimRpc::Queue* queue = registry_.rpc(*found);
    if (queue == nullptr) return;
    const std::size_t keep = std::min(m.payload.size(), queue->maxSize + 1);
    refused = queue->push({std::string(m.payload.substr(0, keep)), std::move(route)});
    if (!refused) return;
    busy = queue->busy;
  }
  // This request, or the newest of the sender who held the most of the queue.
  answerOn(refused->route.broker, refused->route.replyTopic, refused->route.correlation, busy);
}

}  // namespace dim::detail
