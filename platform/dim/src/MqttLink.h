// One MQTT 5 connection through libmosquitto, with its network thread. The only place that
// speaks to libmosquitto: its codes become dim exceptions here, with libmosquitto's own message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Mutex.h"
#include "dim/Settings.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace dim::detail {

struct Message {
  std::string topic;
  std::string_view payload;  // libmosquitto's buffer: valid during the callback only
  std::map<std::string, std::string> properties;  // MQTT 5 user properties
  bool retain = false;  // as published: only subscriptions with retainAsPublished keep it
  std::optional<std::chrono::seconds>
      expiry;                 // MQTT 5 message expiry left, when the sender set one
  std::string responseTopic;  // MQTT 5 response topic ("" when the sender asked no answer)
  std::optional<std::string> correlation;  // MQTT 5 correlation data, bytes as sent
  bool utf8 = false;                       // MQTT 5 payload format indicator 1
};

using Properties = std::vector<std::pair<std::string, std::string>>;

//! Room for a message's MQTT headers (topic, packet id, properties) beside its payload.
inline constexpr std::uint32_t kHeaderAllowance = 4096;
//! The most an MQTT packet carries after its fixed header (the remaining length's limit).
inline constexpr std::size_t kMqttLargestPacket = 268435455;

struct PublishOptions {
  int qos = 0;
  bool retain = false;
  Properties user = {};                             // MQTT 5 user properties
  std::optional<std::chrono::seconds> expiry = {};  // MQTT 5 message expiry interval
  std::string contentType = {};                     // MQTT 5 content type, when not empty
  std::string responseTopic = {};                   // MQTT 5 response topic, when not empty
  std::optional<std::string> correlation = {};      // MQTT 5 correlation data
  bool utf8 = false;                                // MQTT 5 payload format indicator 1
};

struct SubscribeOptions {
  int qos = 0;
  bool retainAsPublished = false;  // deliver the retain flag as the sender set it
  bool noRetained = false;         // retain handling 2: no retained messages at subscription
};

//! The broker's answer to a publish (QoS 1 or 2) or a subscription.
struct Outcome {
  int mid = 0;
  std::string topic;
  bool subscription = false;
  int reason = 0;  // MQTT 5 reason code: 0x80 and above is a refusal
  bool refused() const { return reason >= 0x80; }
  //! "the broker refused the subscription to 'topic' (Not authorized)", for messages.
  std::string describe() const;
};

class MqttLink {
 public:
  // All run on the network thread: while one runs, the link reads and writes nothing more. An
  // exception that escapes one is reported on stderr with the callback's name (Guard.h); the link
  // goes on.
  struct Callbacks {
    std::function<void()> connected;               // after every CONNACK accepted
    std::function<void(const std::string&)> lost;  // the connection dropped (reason)
    std::function<void(const Message&)> message;
    std::function<void(const Outcome&)> completed;  // a publish (QoS > 0) or subscription answered
    //! With a batch limit above 1: after the messages read together were each given to message,
    //! before anything they queued (their acknowledgements first) is written.
    std::function<void()> drained = {};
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
  //! Before connecting: with most above 1, the network thread reads the messages already there,
  //! up to most (and up to bytes of payload, past which it reads no further message), hands them to
  //! Callbacks::message one by one, then calls Callbacks::drained, and only then writes what they
  //! queued (libmosquitto writes a link's packets only when its thread writes): so an
  //! acknowledgement goes out after drained has returned. The broker is told to send at least most
  //! messages before it waits for their acknowledgements.
  void setBatchLimit(std::size_t most, std::size_t bytes);
  //! Announces the largest packet this link takes (MQTT 5): the broker drops larger messages.
  void setMaximumPacketSize(std::uint32_t bytes) { maximumPacketSize_ = bytes; }
  //! Connects and starts the network thread; returns after the first CONNACK accepted, throws
  //! BrokerError when the broker cannot be reached, refuses, or does not answer in time. With
  //! several brokers in the settings, the first that accepts is used, and the error names each
  //! one's failure. Later losses are retried for ever: the next broker of the list at once, then
  //! (a whole round failed) with backoff.
  void connect();
  //! Starts the network thread without waiting: it tries the brokers as after a loss until one
  //! accepts, which Callbacks::connected tells.
  void keepTrying();
  //! Queues a publish; returns its message id, answered through Callbacks::completed for QoS > 0.
  int publish(const std::string& topic, std::string_view payload, const PublishOptions& options);
  //! Queues a subscription; returns its message id, answered through Callbacks::completed.
  //! Returns 0 while disconnected: Callbacks::connected subscribes again.
  int subscribe(const std::string& topic, const SubscribeOptions& options);
  //! Queues an unsubscription; not an error while disconnected.
  void unsubscribe(const std::string& topic);
  //! Disconnects cleanly (no will) and stops the network thread.
  void disconnect();
  //! The password file is read again before the next connection attempt (the one in use is
  //! kept when it cannot be read, which is reported on stderr).
  void reloadCredentials() { reloadCredentials_ = true; }
  //! True while the network thread comes round its loop in time (a wait between reconnections
  //! and a bounded attempt included); false before it runs and once it has stopped.
  bool turning() const;
  const Settings& settings() const { return settings_; }
  //! The largest packet the broker takes, as its last CONNACK announced it; 0 when it set none.
  std::uint32_t brokerMaximumPacket() const { return brokerMaximumPacket_; }
  //! The address of the broker in use (or last tried), for messages.
  std::string address() const EXCLUDES(mutex_);

 private:
  struct Destroy {
    void operator()(mosquitto* m) const;
  };
  struct Op {
    std::string topic;
    bool subscription;
  };
  static void onConnect(mosquitto*, void*, int, int, const ::mqtt5__property*);
  static void onDisconnect(mosquitto*, void*, int, const ::mqtt5__property*);
  static void onMessage(mosquitto*, void*, const ::mosquitto_message*, const ::mqtt5__property*);
  static void onPublish(mosquitto*, void*, int, int, const ::mqtt5__property*);
  static void onSubscribe(mosquitto*, void*, int, int, const int*, const ::mqtt5__property*);
  void complete(int mid, int reason);
  //! Connects to candidate i and waits for its CONNACK; throws BrokerError as connect() does.
  void connectTo(std::size_t i) EXCLUDES(mutex_);
  //! On the network thread: one attempt at the current candidate; a failure shows in the next
  //! mosquitto_loop.
  void attempt() EXCLUDES(mutex_);
  //! libmosquitto's connect with this link's CONNECT properties.
  int connectCall(const Settings& broker);
  //! The network thread: reads, writes and reconnects until disconnect().
  void run() EXCLUDES(mutex_);
  //! One turn of run() with a batch limit: waits for bytes (a second at most), reads, calls
  //! drained, writes; libmosquitto's code, as mosquitto_loop returns it.
  int loopBatched();
  //! loopBatched's wait: a second at most for bytes on fd (or for wake()); false when poll
  //! failed (errno says why).
  bool waitForBytes(int fd, bool& readable);
  //! loopBatched's reads: messages while they come, up to the batch limit, then drained;
  //! libmosquitto's code of the last read.
  int readBatch(int fd);
  //! Ends loopBatched's wait: another thread queued packets (libmosquitto's own wake-up is read
  //! only by mosquitto_loop).
  void wake();
  //! attempt(), guarded: a failure is reported and the loop tries again.
  void tryOnce() EXCLUDES(mutex_);
  //! On the network thread: it comes round again within next, or turning() says it is stuck.
  void dueWithin(std::chrono::steady_clock::duration next);
  //! On the network thread: the password file read again, when reloadCredentials() asked.
  void applyReloadedCredentials();

  Settings settings_;
  std::vector<Settings> candidates_;  // one per broker, in the list's order
  std::string clientId_;
  bool persistent_;
  int keepAlive_;
  std::size_t batchLimit_ = 1;
  std::size_t batchBytes_ = 0;
  std::size_t received_ = 0, receivedBytes_ = 0;  // messages read in this turn (network thread)
  bool readAgain_ = false;  // the last turn stopped at the limit: bytes may be buffered still
  int wakeFd_ = -1;         // an eventfd, with a batch limit
  std::uint32_t maximumPacketSize_ = 0;
  std::atomic<std::uint32_t> brokerMaximumPacket_{0};
  std::atomic<bool> reloadCredentials_{false};
  // When the network thread should have come round again (steady clock, ns); 0: not running.
  std::atomic<std::int64_t> dueBy_{0};
  Callbacks callbacks_;
  std::unique_ptr<mosquitto, Destroy> mosq_;
  std::thread thread_;  // the network thread, owner's thread only

  mutable Mutex mutex_;
  CondVar cv_;  // connect() waits on it for the first CONNACK
  std::optional<int> connackCode_ GUARDED_BY(mutex_);
  std::string lastError_ GUARDED_BY(mutex_);
  std::map<int, Op> ops_ GUARDED_BY(mutex_);     // publishes (QoS > 0) and subscriptions unanswered
  bool stopping_ GUARDED_BY(mutex_) = false;     // disconnect() was called
  int retryDelay_ GUARDED_BY(mutex_) = 1;        // seconds before the next reconnection
  std::size_t current_ GUARDED_BY(mutex_) = 0;   // the candidate in use
  std::size_t attempts_ GUARDED_BY(mutex_) = 0;  // attempts since the last accepted connection
  bool tryFirst_ = false;                        // keepTrying(): the thread starts by connecting
  CondVar wake_;                                 // ends a wait between reconnections
};

}  // namespace dim::detail
