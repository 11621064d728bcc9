// The process's server core: the registry of its names, one BrokerLinks per broker of
// DIM_BROKER's list, and the presence record, put together. The values links publish services
// (QoS 0, so that no reader's offline session queues them) and the presence record (with its
// last will, an MQTT keep-alive and a message expiry that a refresh thread renews); at each
// connection the record goes out at QoS 1 after the services, as the fence whose
// acknowledgement says the broker holds them. The command links hold the persistent sessions
// that commands queue in; their network threads run each handler as the command arrives, one
// at a time over every broker, and the broker's copy of a command is acknowledged only once
// its handler has returned. With a command's batch limit above 1 (group commit), a command link
// reads the commands already waiting and hands them to its batchHandler together, and their
// acknowledgements go out once it has returned. Requests (DimRpc) come on the values links, whose
// clean sessions keep nothing for an absent server, and each is served on its request's own worker
// thread, answered on the broker it came on: the links' threads only queue them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BrokerLinks.h"
#include "MqttLink.h"
#include "Mutex.h"
#include "Presence.h"
#include "Registry.h"
#include "Requests.h"
#include "RetainedPasses.h"
#include "dim/Client.h"
#include "dim/DimServer.h"
#include "dim/Settings.h"

namespace dim::detail {

class ServerCore {
 public:
  static ServerCore& instance();
  ~ServerCore() { stop(); }

  // The registry's changes, published at once on every broker when the server runs.
  void addService(const std::string& name, ServiceEntry entry) EXCLUDES(mutex_);
  void removeService(const std::string& name) EXCLUDES(mutex_);
  //! properties, when given, replace those published with the value.
  void updateService(const std::string& name, const void* address, int size,
                     std::vector<std::pair<std::string, std::string>>* properties) EXCLUDES(mutex_);
  void republish(const std::string& name) EXCLUDES(mutex_);
  void addCommand(const std::string& name, const std::string& format, DimCommand* command)
      EXCLUDES(mutex_);
  //! Also waits for the command's running handler (unless called from it).
  void removeCommand(const std::string& name, DimCommand* command) EXCLUDES(mutex_);
  void addRpc(const std::string& name, DimRpc::Queue* queue) EXCLUDES(mutex_);
  void removeRpc(const std::string& name, DimRpc::Queue* queue) EXCLUDES(mutex_);

  //! DimServer::start: see its contract.
  void start(const std::string& name, const Settings& settings) EXCLUDES(mutex_);
  //! DimServer::stop: clears the presence record and disconnects; not an error if not started.
  void stop() EXCLUDES(mutex_);

  //! On a command link's thread, during a handler: an answer to its sender, on the broker that
  //! brought the command.
  void answer(const std::string& topic, const std::optional<std::string>& correlation,
              const std::string& json) EXCLUDES(mutex_);
  //! An answer to a command's or a request's sender, on broker number broker.
  void answerOn(std::size_t broker, const std::string& topic,
                const std::optional<std::string>& correlation, const std::string& json)
      EXCLUDES(mutex_);

  //! DimServer::publishRetained: on every broker linked now, or on those of only.
  void publishRetained(const DimRetained& message, const std::set<std::size_t>* only = nullptr)
      EXCLUDES(mutex_);
  //! DimServer::setRetainedPass.
  void setRetainedPass(RetainedPasses::Pass pass) { passes_.setPass(std::move(pass)); }
  //! DimServer::republishRetained.
  void republishRetained() EXCLUDES(mutex_);

  //! DimServer::turning.
  bool turning() EXCLUDES(mutex_);
  //! DimServer::reloadCredentials.
  void reloadCredentials() EXCLUDES(mutex_);
  //! DimServer::largestValue.
  std::size_t largestValue() EXCLUDES(mutex_);
  Presence& presence() { return presence_; }

 private:
  enum class Link { values, command };
  // Each broker's probe (a client that reached it) or why it could not be reached.
  struct Probes {
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::exception_ptr> failures;
    bool none() const;
  };

  class RetainedSink;
  //! A pass's DimRetainedSink::waitForRoom: brokers no longer linked are taken out of targets.
  bool waitForRoom(std::set<std::size_t>& targets) EXCLUDES(mutex_);

  // The steps of start(), in order.
  void refuseSecondStart(const std::string& name) EXCLUDES(mutex_);
  static Probes probeBrokers(const std::vector<Settings>& each);
  static void refuseLiveNamesakes(Probes& probes, const std::string& name,
                                  const std::vector<Settings>& each);
  std::vector<std::unique_ptr<BrokerLinks>> makeLinks(const std::string& name,
                                                      const std::vector<Settings>& each,
                                                      const Probes& probes);
  void install(const std::string& name, const Settings& settings,
               std::vector<std::unique_ptr<BrokerLinks>> brokers) EXCLUDES(mutex_);
  void connectReached(const std::vector<Settings>& each, Probes& probes) EXCLUDES(mutex_);
  void keepTryingOthers(const std::string& name, const std::vector<Settings>& each,
                        const Probes& probes) EXCLUDES(mutex_);
  std::vector<std::string> awaitAcknowledgements(const Settings& settings) EXCLUDES(mutex_);
  void checkValues(Client& probe, const Settings& settings, const std::vector<std::string>& toCheck)
      EXCLUDES(mutex_);
  void goLive() EXCLUDES(mutex_);

  // The links' callbacks, on their network threads.
  void onValuesConnected(std::size_t i) EXCLUDES(mutex_);
  void onCommandsConnected(std::size_t i) EXCLUDES(mutex_);
  void onLost(std::size_t i, Link link, const std::string& why) EXCLUDES(mutex_);
  void onCompleted(std::size_t i, Link link, const Outcome& o) EXCLUDES(mutex_);
  void onCommand(std::size_t i, const Message& m) EXCLUDES(mutex_, handling_);
  // With group commit (a command's batch limit above 1), the command links' messages are kept
  // as they are read and handled together once the link has read what was there.
  struct Received {
    std::string topic;
    bool retain = false;
    Message route;           // its properties, response topic and correlation (no payload)
    std::vector<char> data;  // the payload and one NUL
  };
  using Inbox = std::vector<Received>;
  void onBatchedCommand(const Message& m, Inbox& inbox);
  void onCommandsRead(std::size_t i, Inbox& inbox) EXCLUDES(mutex_, handling_);
  //! The command a delivery on topic goes to, made the running one (name and prefix set), or
  //! null when it goes to none.
  DimCommand* takeCommand(std::size_t i, const std::string& topic, bool retain, std::string& name,
                          std::string& prefixNow) REQUIRES(handling_) EXCLUDES(mutex_);
  void handlerDone() EXCLUDES(mutex_);
  void onRequest(std::size_t i, const Message& m) EXCLUDES(mutex_);
  //! The route of a command or request (kind) of broker i; one the broker did not name its
  //! sender for is said on stderr, once per kind.
  Route routeFrom(std::size_t i, const std::string& prefix, const Message& m, const char* kind)
      EXCLUDES(mutex_);

  const std::string& prefix() const REQUIRES(mutex_) { return settings_.topicPrefix; }
  //! One of broker i's links; the pointer stays valid, as only stop() clears it.
  MqttLink& link(std::size_t i, std::unique_ptr<MqttLink> BrokerLinks::*which) EXCLUDES(mutex_);
  void publishValueLocked(BrokerLinks& b, const std::string& name, int qos) REQUIRES(mutex_);
  void publishValueLocked(const std::string& name) REQUIRES(mutex_);
  void publishPresenceLocked(BrokerLinks& b, int qos) REQUIRES(mutex_);
  void publishPresenceLocked() REQUIRES(mutex_);  // on every broker, QoS 0
  //! Whether a value is larger than broker b takes; each such one reported once. A server
  //! whose values another writer made too large still starts and serves.
  bool reportOversizedLocked(const BrokerLinks& b) REQUIRES(mutex_);
  //! A broker linked after the start says "connected to" once, then "is back on".
  void report(const BrokerLinks& b, const char* link, bool& ever) REQUIRES(mutex_);

  Mutex handling_;  // held while a handler runs, taken before mutex_
  Mutex mutex_;     // guards everything below; publish calls under it only queue packets
  Registry registry_ GUARDED_BY(mutex_);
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
  Presence presence_;                                 // locks itself, after mutex_
  std::thread::id handlerThread_ GUARDED_BY(mutex_);  // the thread running a handler now
  DimCommand* running_ GUARDED_BY(mutex_) = nullptr;  // the command whose handler runs now
  std::size_t answerBroker_ GUARDED_BY(mutex_) = 0;   // the broker the running command came on
  CondVar idle_;
  CondVar room_;  // a retained message answered, a link lost, or the stop
  std::uint64_t roomSignals_ GUARDED_BY(mutex_) = 0;  // counts room_'s wake-ups but the stop's
  RetainedPasses passes_;                             // locks itself, after mutex_
};

}  // namespace dim::detail
