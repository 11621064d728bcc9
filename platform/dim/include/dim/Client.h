// A client of the network: reads and watches services, sends commands, lists live servers.
// One connection per Client. Methods may be called from any thread; subscription callbacks
// run on the client's network thread and must not block for long, nor call this client's
// methods (they wait on that thread); destroying a subscription there is allowed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dim/Settings.h"

namespace dim {

struct ServiceInfo {
  std::string name;
  std::string format;
  bool empty = true;  //!< the service's value is empty (zero bytes) or not yet set
};

struct CommandInfo {
  std::string name;
  std::string format;
};

struct RequestInfo {
  std::string name;
};

struct ServerInfo {
  std::string name;
  std::string host;
  long pid = 0;
  std::string started;  //!< UTC, ISO 8601
  std::string version;  //!< the server's software version
  std::vector<ServiceInfo> services;
  std::vector<CommandInfo> commands;
  std::string status;  //!< what the server says of itself: a JSON object's text, or ""
  std::vector<RequestInfo> requests;  //!< the requests it answers (DimRpc)
};

//! A service's value: its bytes (empty for an empty value), format and server. Copies share
//! one buffer of bytes: a value of megabytes handed to many callbacks, kept and read back, is
//! copied once, when it is received (into the buffer of the one before, when no copy of that
//! one is left).
class Value {
 public:
  Value() = default;
  Value(std::string bytes, std::string format, std::string server);
  //! The bytes, valid while this value (or a copy of it) lives.
  const std::string& bytes() const;

  std::string format;
  std::string server;
  std::map<std::string, std::string> properties;  //!< MQTT 5 user properties (format, server...)

 private:
  friend class Client;
  class Store;                          // how the client fills and reuses the buffer
  std::shared_ptr<std::string> bytes_;  // null for an empty value; never changed while shared
};

//! A retained message of a server's own beside its services (such as a folder's current object),
//! as received.
struct Retained {
  std::string topic;  //!< below "<prefix>/", e.g. "objects/0/A/B"
  std::string payload;
  std::map<std::string, std::string> properties;  //!< MQTT 5 user properties
  bool utf8 = false;                              //!< the payload format indicator said UTF-8 text
  bool retained = false;  //!< the broker held it (sent at the subscription), not a new one
};

//! The integer an integer service carries (format "I": 4 bytes, little-endian on the wire);
//! throws Error when the value is not 4 bytes.
std::int32_t intValue(const Value& value);

class Client {
 public:
  //! Connects to the first broker of the settings that accepts (each within
  //! settings.connectTimeout) and moves to the next one of the list whenever its broker is
  //! lost; throws ConfigError, or BrokerError naming each broker's failure.
  explicit Client(const Settings& settings = Settings::fromEnv());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  //! The live servers, by name.
  std::vector<ServerInfo> servers();
  //! The current value of a service; throws NotFound when no live server offers it, Timeout
  //! when its value does not arrive in time.
  Value read(const std::string& service,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

  class Subscription {
   public:
    virtual ~Subscription() = default;
  };
  //! Calls onValue with the current value (if any) and with every update, until the returned
  //! subscription is destroyed. Throws NotFound when no live server offers the service.
  std::unique_ptr<Subscription> subscribe(const std::string& service,
                                          std::function<void(const Value&)> onValue);
  //! Calls onMessage with every retained message on the topics that filter matches (below the
  //! prefix, MQTT wildcards allowed: "objects/0/A/#") before it returns, then with every new one
  //! (an empty payload: the message was cleared), until the subscription is destroyed. Throws
  //! BrokerError when the broker refuses the subscription.
  std::unique_ptr<Subscription> subscribeRetained(const std::string& filter,
                                                  std::function<void(const Retained&)> onMessage);
  //! How many times this client's connection was accepted (1 after the constructor): a watcher
  //! of messages that are not retained sees by it that it may have missed some.
  std::uint64_t connections() const;
  //! The retained message on topic (below the prefix), or nothing when the broker holds none.
  std::optional<Retained> readRetained(const std::string& topic);
  //! Sends a command with QoS 2 and returns once the broker holds it; no reply comes back.
  //! Throws NotFound when no live server takes the command (unless requireServer is false).
  void send(const std::string& command, const std::string& bytes, bool requireServer = true);
  //! Sends a command asking for answers (an MQTT 5 response topic among this client's own reply
  //! topics, and correlation data) and returns the server's final answer, a JSON object: the
  //! first whose "outcome" is not "retrying". Each "retrying" answer before it goes to
  //! onInterim. Throws NotFound when no live server takes the command, BrokerError when the
  //! broker refuses it, Timeout when no final answer came within timeout (the command may
  //! still be handled later; also when the broker that held it was lost before passing it on).
  std::string call(const std::string& command, const std::string& bytes,
                   std::chrono::milliseconds timeout,
                   const std::function<void(const std::string&)>& onInterim = {});
  //! Sends a request (DimRpc) with QoS 1, asking for an answer as call() does, and returns its
  //! answer, the first that comes (a request has no interim answers), as it came. Throws
  //! NotFound when no live server answers the request, BrokerError, Timeout as call() does.
  std::string request(const std::string& name, const std::string& json,
                      std::chrono::milliseconds timeout);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dim
