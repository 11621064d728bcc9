// One MQTT 5 connection through libmosquitto, with its network thread. The only place that
// speaks to libmosquitto: its codes become dim exceptions here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dim/Settings.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace dim::detail {

struct Message {
  std::string topic;
  std::string payload;
  std::map<std::string, std::string> properties;  // MQTT 5 user properties
};

using Properties = std::vector<std::pair<std::string, std::string>>;

class MqttLink {
 public:
  // All run on the network thread: while one runs, the link reads and writes nothing more.
  struct Callbacks {
    std::function<void()> connected;               // after every CONNACK accepted
    std::function<void(const std::string&)> lost;  // the connection dropped (reason)
    std::function<void(const Message&)> message;
    std::function<void(int mid)> completed;  // a publish or subscribe finished
  };

  //! persistent: clean start off and a one-day session expiry, for a fixed client id.
  MqttLink(const Settings& settings, std::string clientId, bool persistent, Callbacks callbacks);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  //! An empty retained message on topic, sent by the broker when the link dies.
  void setWill(const std::string& topic);
  //! No MQTT keep-alive: for a link whose network thread may be held up by a long callback. The
  //! link is still watched by TCP keep-alive probes.
  void disableKeepAlive() { keepAlive_ = 0; }
  //! Connects and starts the network thread; returns after the first CONNACK accepted, throws
  //! BrokerError when the broker cannot be reached, refuses, or does not answer in time. Later
  //! losses are retried for ever with backoff.
  void connect();
  //! Queues a publish; returns its message id.
  int publish(const std::string& topic, const std::string& payload, int qos, bool retain,
              const Properties& props = {});
  //! Queues a subscription; returns its message id.
  int subscribe(const std::string& topic, int qos);
  void unsubscribe(const std::string& topic);
  //! Disconnects cleanly (no will) and stops the network thread.
  void disconnect();
  const Settings& settings() const { return settings_; }

 private:
  static void onConnect(mosquitto*, void*, int, int, const ::mqtt5__property*);
  static void onDisconnect(mosquitto*, void*, int, const ::mqtt5__property*);
  static void onMessage(mosquitto*, void*, const ::mosquitto_message*, const ::mqtt5__property*);
  static void onPublish(mosquitto*, void*, int, int, const ::mqtt5__property*);
  static void onSubscribe(mosquitto*, void*, int, int, const int*, const ::mqtt5__property*);
  [[noreturn]] void fail(const std::string& what);

  Settings settings_;
  std::string clientId_;
  bool persistent_;
  int keepAlive_;
  Callbacks callbacks_;
  mosquitto* mosq_ = nullptr;
  bool loopRunning_ = false;

  std::mutex mutex_;  // guards the three fields below, for connect() waiting on the first CONNACK
  std::condition_variable cv_;
  std::optional<int> connackCode_;
  std::string lastError_;
};

}  // namespace dim::detail
