#include "MqttLink.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "Guard.h"
#include "Reachable.h"
#include "dim/Exception.h"

namespace dim::detail {

namespace {

// libmosquitto needs one process-wide initialisation before any client exists.
void initLibrary() {
  static const int rc = mosquitto_lib_init();
  if (rc != MOSQ_ERR_SUCCESS) {
    throw BrokerError(std::string("cannot initialise libmosquitto: ") + mosquitto_strerror(rc));
  }
}

// libmosquitto's own words for a code, with the code, for messages.
std::string libraryError(int rc) {
  return std::string(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)) +
         " (libmosquitto code " + std::to_string(rc) + ")";
}

[[noreturn]] void fail(const std::string& what, int rc) {
  throw BrokerError("MQTT client: " + what + " failed: " + libraryError(rc));
}

void check(int rc, const std::string& what) {
  if (rc != MOSQ_ERR_SUCCESS) fail(what, rc);
}

// What a link does after one of its callbacks failed: the message or answer in hand is lost to
// its owner, the connection and the callbacks after it go on.
constexpr const char* kGoingOn = "the link goes on";

// How long the broker keeps a persistent session (its queued commands) without its client.
constexpr int kSessionExpirySeconds = 86400;

// Owns a libmosquitto property list.
struct PropertyList {
  mosquitto_property* head = nullptr;
  PropertyList() = default;
  PropertyList(const PropertyList&) = delete;  // owns the list: freed once
  PropertyList& operator=(const PropertyList&) = delete;
  ~PropertyList() { mosquitto_property_free_all(&head); }
};

// What to check when TLS fails: the CA that verifies the broker, as the settings name it.
std::string tlsHint(const Settings& s) {
  if (!s.caFile.empty()) return "check DIM_BROKER_CAFILE and the broker's certificate";
  if (s.tls) {
    return "check the broker's certificate against the system's CA store (or name its CA in "
           "DIM_BROKER_CAFILE)";
  }
  return "";
}

}  // namespace

std::string Outcome::describe() const {
  return std::string("the broker refused ") +
         (subscription ? "the subscription to '" : "the publish on '") + topic + "' (" +
         mosquitto_reason_string(reason) + ", reason code " + std::to_string(reason) + ")";
}

void MqttLink::Destroy::operator()(mosquitto* m) const {
  mosquitto_destroy(m);
}

MqttLink::MqttLink(const Settings& settings, std::string clientId, bool persistent,
                   Callbacks callbacks)
    : settings_(settings),
      candidates_(settings.perBroker()),
      clientId_(std::move(clientId)),
      persistent_(persistent),
      keepAlive_(settings.keepAliveSeconds),
      callbacks_(std::move(callbacks)) {
  settings_.validate();
  initLibrary();
  mosq_.reset(mosquitto_new(clientId_.c_str(), !persistent_, this));
  if (!mosq_) fail("creating a client", errno == ENOMEM ? MOSQ_ERR_NOMEM : MOSQ_ERR_INVAL);
  check(mosquitto_int_option(mosq_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
        "choosing MQTT 5");
  check(mosquitto_int_option(mosq_.get(), MOSQ_OPT_TCP_NODELAY, 1), "turning TCP_NODELAY on");
  mosquitto_connect_v5_callback_set(mosq_.get(), &MqttLink::onConnect);
  mosquitto_disconnect_v5_callback_set(mosq_.get(), &MqttLink::onDisconnect);
  mosquitto_message_v5_callback_set(mosq_.get(), &MqttLink::onMessage);
  mosquitto_publish_v5_callback_set(mosq_.get(), &MqttLink::onPublish);
  mosquitto_subscribe_v5_callback_set(mosq_.get(), &MqttLink::onSubscribe);
  // The network thread is this link's own (run()), not libmosquitto's: that one stops
  // reconnecting for good once the broker has sent a DISCONNECT (a restart, an administrator).
  check(mosquitto_threaded_set(mosq_.get(), true), "declaring the network thread");
  if (!settings_.username.empty()) {
    const std::string password = settings_.password();
    check(mosquitto_username_pw_set(mosq_.get(), settings_.username.c_str(),
                                    settings_.passwordFile.empty() ? nullptr : password.c_str()),
          "setting the broker credentials");
  }
  if (!settings_.caFile.empty()) {
    if (const int rc = mosquitto_tls_set(mosq_.get(), settings_.caFile.c_str(), nullptr, nullptr,
                                         nullptr, nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      throw ConfigError("DIM_BROKER_CAFILE='" + settings_.caFile +
                        "' cannot be used for TLS: " + libraryError(rc));
    }
  } else if (settings_.tls) {
    // mqtts:// without a CA file: the system's CA store (OpenSSL's default paths).
    check(mosquitto_int_option(mosq_.get(), MOSQ_OPT_TLS_USE_OS_CERTS, 1),
          "choosing TLS with the system's CA certificates");
  }
}

MqttLink::~MqttLink() {
  guarded("closing the connection to the broker", "the connection is dropped",
          [this] { disconnect(); });
  if (wakeFd_ >= 0) close(wakeFd_);
}

void MqttLink::setBatchLimit(std::size_t most, std::size_t bytes) {
  batchLimit_ = std::max<std::size_t>(most, 1);
  batchBytes_ = bytes;
  if (batchLimit_ == 1) return;
  // libmosquitto's default receive maximum is 20: the broker would hold back the rest of a batch.
  const int receive =
      static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(most, 20), 65535));
  check(mosquitto_int_option(mosq_.get(), MOSQ_OPT_RECEIVE_MAXIMUM, receive),
        "setting the receive maximum");
  if (wakeFd_ < 0) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) fail("making the network thread's wake-up", MOSQ_ERR_ERRNO);
  }
}

void MqttLink::wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);  // full: already woken
}

void MqttLink::setWill(const std::string& topic) {
  check(mosquitto_will_set_v5(mosq_.get(), topic.c_str(), 0, nullptr, 1, true, nullptr),
        "setting the last will on '" + topic + "'");
}

int MqttLink::connectCall(const Settings& broker) {
  PropertyList props;
  if (persistent_) {
    check(mosquitto_property_add_int32(&props.head, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                       kSessionExpirySeconds),
          "setting the session expiry");
  }
  if (maximumPacketSize_ != 0) {
    check(mosquitto_property_add_int32(&props.head, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                       maximumPacketSize_),
          "setting the maximum packet size");
  }
  return mosquitto_connect_bind_v5(mosq_.get(), broker.host.c_str(), broker.port, keepAlive_,
                                   nullptr, props.head);
}

std::string MqttLink::address() const {
  MutexLock lock(mutex_);
  return candidates_[current_].address();
}

void MqttLink::connect() {
  std::string failures;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    try {
      connectTo(i);
      return;
    } catch (const BrokerError& e) {
      if (candidates_.size() == 1) throw;
      failures += std::string(failures.empty() ? "" : "; ") + e.what();
    }
  }
  throw BrokerError("no broker of DIM_BROKER (" + settings_.addresses() +
                    ") could be reached: " + failures);
}

void MqttLink::keepTrying() {
  {
    MutexLock lock(mutex_);
    stopping_ = false;
    current_ = 0;
  }
  tryFirst_ = true;
  thread_ = std::thread([this] {
    guarded("the network thread of an MQTT link", "the link stops: restart the program",
            [this] { run(); });
  });
}

void MqttLink::connectTo(std::size_t i) {
  const Settings& broker = candidates_[i];
  {
    MutexLock lock(mutex_);
    current_ = i;
    connackCode_.reset();
    lastError_.clear();
  }
  checkReachable(broker);
  const int rc = connectCall(broker);
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string hint =
        rc == MOSQ_ERR_TLS && broker.usesTls() ? " (" + tlsHint(broker) + ")" : "";
    throw BrokerError("cannot connect to the broker at " + broker.address() + ": " +
                      libraryError(rc) + hint);
  }
  {
    MutexLock lock(mutex_);
    stopping_ = false;
  }
  tryFirst_ = false;
  thread_ = std::thread([this] {
    guarded("the network thread of an MQTT link", "the link stops: restart the program",
            [this] { run(); });
  });

  // The broker answered TCP, so a link that drops before its CONNACK (TLS, protocol) has failed.
  bool answered = false;
  int code = -1;
  std::string lastError;
  {
    MutexLock lock(mutex_);
    answered = cv_.waitFor(mutex_, settings_.connectTimeout, [&]() REQUIRES(mutex_) {
      return connackCode_.has_value() || !lastError_.empty();
    });
    code = connackCode_.value_or(-1);
    lastError = lastError_;
  }
  if (answered && code == 0) return;
  disconnect();
  if (!answered || code == -1) {
    throw BrokerError(
        "the broker at " + broker.address() + " did not accept the connection" +
        (answered ? "" : " within " + std::to_string(settings_.connectTimeout.count()) + " ms") +
        (lastError.empty() ? "" : " (" + lastError + ")") +
        (broker.usesTls() ? "; " + tlsHint(broker) : "") +
        "; this layer needs a broker that speaks MQTT 5 (protocol version 5)");
  }
  std::string why =
      std::string(mosquitto_reason_string(code)) + ", reason code " + std::to_string(code);
  if (code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
    why +=
        "; this layer speaks MQTT 5 (protocol version 5) only, and this broker does not: use "
        "a broker with MQTT 5, such as mosquitto 1.6 or later";
  } else if (code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == MQTT_RC_NOT_AUTHORIZED) {
    why += "; check DIM_BROKER_USERNAME and DIM_BROKER_PASSWORD_FILE";
  } else if (code == MQTT_RC_CLIENTID_NOT_VALID) {
    why += "; the broker does not let this user connect with client id '" + clientId_ + "'";
  }
  throw BrokerError("the broker at " + broker.address() + " refused the connection: " + why, code);
}

int MqttLink::publish(const std::string& topic, std::string_view payload,
                      const PublishOptions& options) {
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    throw BrokerError("cannot publish on '" + topic + "': " + std::to_string(payload.size()) +
                      " bytes are more than MQTT carries");
  }
  PropertyList props;
  for (const auto& [k, v] : options.user) {
    check(mosquitto_property_add_string_pair(&props.head, MQTT_PROP_USER_PROPERTY, k.c_str(),
                                             v.c_str()),
          "adding property '" + k + "'");
  }
  if (options.expiry) {
    check(mosquitto_property_add_int32(&props.head, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                       static_cast<std::uint32_t>(options.expiry->count())),
          "setting a message expiry");
  }
  if (!options.contentType.empty()) {
    check(mosquitto_property_add_string(&props.head, MQTT_PROP_CONTENT_TYPE,
                                        options.contentType.c_str()),
          "setting a content type");
  }
  if (options.utf8) {
    check(mosquitto_property_add_byte(&props.head, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1),
          "setting the payload format indicator");
  }
  if (!options.responseTopic.empty()) {
    check(mosquitto_property_add_string(&props.head, MQTT_PROP_RESPONSE_TOPIC,
                                        options.responseTopic.c_str()),
          "setting a response topic");
  }
  if (options.correlation) {
    if (options.correlation->size() > UINT16_MAX) {
      throw BrokerError("cannot publish on '" + topic + "': correlation data of " +
                        std::to_string(options.correlation->size()) + " bytes (at most 65535)");
    }
    check(mosquitto_property_add_binary(&props.head, MQTT_PROP_CORRELATION_DATA,
                                        options.correlation->data(),
                                        static_cast<std::uint16_t>(options.correlation->size())),
          "setting correlation data");
  }
  MutexLock lock(mutex_);  // the answer cannot be handled before the id is recorded
  int mid = 0;
  const int rc =
      mosquitto_publish_v5(mosq_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), options.qos, options.retain, props.head);
  wake();
  // While disconnected, libmosquitto keeps QoS>0 messages and sends them on reconnection;
  // MOSQ_ERR_NO_CONN for those is not a loss. QoS 0 ones are dropped: the owner republishes.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    throw BrokerError("cannot publish on '" + topic + "': " + libraryError(rc));
  }
  if (options.qos > 0) ops_[mid] = Op{topic, false};
  return mid;
}

int MqttLink::subscribe(const std::string& topic, const SubscribeOptions& options) {
  const int flags = (options.retainAsPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0) |
                    (options.noRetained ? MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0);
  MutexLock lock(mutex_);
  int mid = 0;
  const int rc =
      mosquitto_subscribe_v5(mosq_.get(), &mid, topic.c_str(), options.qos, flags, nullptr);
  wake();
  if (rc == MOSQ_ERR_NO_CONN) return 0;
  if (rc != MOSQ_ERR_SUCCESS) {
    throw BrokerError("cannot subscribe to '" + topic + "': " + libraryError(rc));
  }
  ops_[mid] = Op{topic, true};
  return mid;
}

void MqttLink::unsubscribe(const std::string& topic) {
  const int rc = mosquitto_unsubscribe_v5(mosq_.get(), nullptr, topic.c_str(), nullptr);
  wake();
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    throw BrokerError("cannot unsubscribe from '" + topic + "': " + libraryError(rc));
  }
}

void MqttLink::disconnect() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  // Queued for the network thread, which writes it and then closes the socket.
  const int rc = mosquitto_disconnect_v5(mosq_.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  wake_.notifyAll();
  wake();
  thread_.join();
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) fail("disconnecting", rc);
}

void MqttLink::dueWithin(std::chrono::steady_clock::duration next) {
  dueBy_ = (std::chrono::steady_clock::now() + next).time_since_epoch().count();
}

bool MqttLink::turning() const {
  const std::int64_t due = dueBy_;
  return due != 0 && std::chrono::steady_clock::now().time_since_epoch().count() <= due;
}

void MqttLink::applyReloadedCredentials() {
  if (!reloadCredentials_.exchange(false) || settings_.username.empty()) return;
  try {
    const std::string password = settings_.password();
    check(mosquitto_username_pw_set(mosq_.get(), settings_.username.c_str(),
                                    settings_.passwordFile.empty() ? nullptr : password.c_str()),
          "setting the broker credentials");
  } catch (const Error& e) {
    std::cerr << "dim: the broker login keeps its password: " << e.what() << std::endl;
  }
}

void MqttLink::attempt() {
  applyReloadedCredentials();
  Settings broker;
  {
    MutexLock lock(mutex_);
    broker = candidates_[current_];
  }
  // Bounded, unlike libmosquitto's own connect: a broker behind a cut link must not hold the
  // thread (and a disconnect()) for the minutes of TCP's retries.
  try {
    checkReachable(broker);
  } catch (const BrokerError& e) {
    MutexLock lock(mutex_);
    lastError_ = e.what();
    return;
  }
  connectCall(broker);
}

void MqttLink::run() {
  // A turn waits a second at most for bytes; callbacks and an attempt (bounded by the connect
  // timeout) come on top.
  const auto turn = std::chrono::seconds(3) + settings_.connectTimeout;
  struct Stopped {
    std::atomic<std::int64_t>& due;
    ~Stopped() { due = 0; }
  } stopped{dueBy_};
  dueWithin(turn);
  if (tryFirst_) tryOnce();
  for (;;) {
    dueWithin(turn);
    const int rc = batchLimit_ > 1 ? loopBatched() : mosquitto_loop(mosq_.get(), 1000, 1);
    if (rc == MOSQ_ERR_SUCCESS) continue;  // also while a DISCONNECT of ours goes out
    if (rc == MOSQ_ERR_TLS) {
      // A failed handshake (a certificate not trusted, a broker without TLS): a connect that
      // waits learns why now, not at its timeout.
      {
        MutexLock lock(mutex_);
        lastError_ = libraryError(rc);
      }
      cv_.notifyAll();
    }
    // Lost or refused: the next broker of the list at once; once a whole round failed, wait
    // (1 s doubling to 30 s, reset by an accepted connection) before each attempt.
    {
      MutexLock lock(mutex_);
      if (stopping_) return;  // the socket is closed: the DISCONNECT went out
      const bool now = candidates_.size() > 1 && ++attempts_ < candidates_.size();
      if (!now) {
        dueWithin(std::chrono::seconds(retryDelay_) + turn);
        wake_.waitFor(mutex_, std::chrono::seconds(retryDelay_),
                      [&]() REQUIRES(mutex_) { return stopping_; });
        if (stopping_) return;
        retryDelay_ = std::min(retryDelay_ * 2, 30);
      }
      current_ = (current_ + 1) % candidates_.size();
    }
    tryOnce();
  }
}

int MqttLink::loopBatched() {
  mosquitto* m = mosq_.get();
  const int fd = mosquitto_socket(m);
  if (fd < 0) return mosquitto_loop(m, 0, 1);  // not connected: says so at once
  bool readable = readAgain_;
  if (!readable && !waitForBytes(fd, readable)) return MOSQ_ERR_ERRNO;
  received_ = receivedBytes_ = 0;
  if (readable) {
    if (const int rc = readBatch(fd); rc != MOSQ_ERR_SUCCESS) return rc;
  }
  if (mosquitto_want_write(m)) {
    if (const int rc = mosquitto_loop_write(m, 1); rc != MOSQ_ERR_SUCCESS) return rc;
  }
  return mosquitto_loop_misc(m);
}

bool MqttLink::waitForBytes(int fd, bool& readable) {
  mosquitto* m = mosq_.get();
  pollfd p[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0},
                 {wakeFd_, POLLIN, 0}};
  if (poll(p, 2, 1000) < 0 && errno != EINTR) return false;
  if ((p[1].revents & POLLIN) != 0) {
    std::uint64_t n = 0;
    [[maybe_unused]] const ssize_t got = read(wakeFd_, &n, sizeof n);
  }
  readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return true;
}

int MqttLink::readBatch(int fd) {
  mosquitto* m = mosq_.get();
  int rc = MOSQ_ERR_SUCCESS;
  // Packet by packet while they come: a read that brought no message and a socket with no
  // byte waiting end the turn. (errno cannot tell: libmosquitto's write to its own wake-up
  // pipe, which nobody reads here, fails with EAGAIN once that pipe is full.)
  for (;;) {
    const std::size_t before = received_;
    rc = mosquitto_loop_read(m, 1);
    if (rc != MOSQ_ERR_SUCCESS || received_ >= batchLimit_ || receivedBytes_ >= batchBytes_) {
      break;
    }
    // A read that ended the connection (our DISCONNECT answered by the broker's close)
    // closes the socket yet may report success: poll would then say POLLNVAL for ever.
    if (mosquitto_socket(m) != fd) break;
    pollfd waiting{fd, POLLIN, 0};
    if (received_ == before && poll(&waiting, 1, 0) <= 0) break;
  }
  // Stopped at a limit: more may be buffered (also inside TLS, where poll cannot see it).
  readAgain_ = rc == MOSQ_ERR_SUCCESS && received_ > 0 &&
               (received_ >= batchLimit_ || receivedBytes_ >= batchBytes_);
  if (received_ > 0 && callbacks_.drained) {
    guarded("the handling of a batch of messages", kGoingOn, [this] { callbacks_.drained(); });
  }
  return rc;
}

void MqttLink::tryOnce() {
  guarded("a connection attempt", "the link tries again", [this] { attempt(); });
}

void MqttLink::complete(int mid, int reason) {
  Outcome outcome;
  {
    MutexLock lock(mutex_);
    auto it = ops_.find(mid);
    if (it == ops_.end()) return;  // a QoS 0 publish, written
    outcome = Outcome{mid, it->second.topic, it->second.subscription, reason};
    ops_.erase(it);
  }
  if (callbacks_.completed) callbacks_.completed(outcome);
}

void MqttLink::onConnect(mosquitto* mosq, void* obj, int rc, int, const mqtt5__property* props) {
  auto* self = static_cast<MqttLink*>(obj);
  guarded("libmosquitto's connect callback", kGoingOn, [&] {
    // A dead peer is found within about 25 s even when no MQTT traffic flows.
    if (const int fd = mosquitto_socket(mosq); fd >= 0) {
      const int on = 1, idle = 10, interval = 5, count = 3;
      if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
          setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
          setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
          setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
        std::cerr << "dim: cannot turn TCP keep-alive on for the connection to " << self->address()
                  << ": " << std::strerror(errno) << std::endl;
      }
    }
    // A broker may shorten the session it keeps (ejabberd: 5 minutes unless configured); commands
    // queued for longer are then dropped, which only this CONNACK property tells.
    std::uint32_t granted = 0;
    if (rc == 0 && self->persistent_ &&
        mosquitto_property_read_int32(props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, &granted, false) &&
        granted < kSessionExpirySeconds) {
      std::cerr << "dim: the broker at " << self->address() << " keeps the session of '"
                << self->clientId_ << "' only " << granted << " s after a disconnection (asked "
                << kSessionExpirySeconds
                << " s): commands sent while it is away longer are lost; raise the broker's limit"
                << " (ejabberd: mod_mqtt session_expiry)" << std::endl;
    }
    std::uint32_t maximum = 0;
    if (rc == 0) {
      mosquitto_property_read_int32(props, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maximum, false);
      self->brokerMaximumPacket_ = maximum;
    }
    // The owner's work (subscriptions, publishes) is queued before connect() returns.
    if (rc == 0 && self->callbacks_.connected) self->callbacks_.connected();
  });
  // Told apart from the owner's work above: connect() waits for this whatever that did.
  guarded("libmosquitto's connect callback", kGoingOn, [&] {
    {
      MutexLock lock(self->mutex_);
      if (!self->connackCode_ || *self->connackCode_ != 0) self->connackCode_ = rc;
      if (rc == 0) {
        self->retryDelay_ = 1;
        self->attempts_ = 0;
      }
    }
    self->cv_.notifyAll();
  });
}

void MqttLink::onDisconnect(mosquitto*, void* obj, int rc, const mqtt5__property*) {
  auto* self = static_cast<MqttLink*>(obj);
  guarded("libmosquitto's disconnect callback", kGoingOn, [&] {
    const std::string why = rc == MOSQ_ERR_CONN_LOST ? "connection lost"
                            : rc > 0 && rc < 128     ? mosquitto_strerror(rc)
                                                     : mosquitto_reason_string(rc);
    {
      MutexLock lock(self->mutex_);
      self->lastError_ = why;
      // A SUBSCRIBE is not sent again on reconnection (QoS > 0 publishes are): its answer will
      // never come, and its owner subscribes again once connected.
      std::erase_if(self->ops_, [](const auto& op) { return op.second.subscription; });
    }
    self->cv_.notifyAll();
    if (rc != 0 && self->callbacks_.lost) self->callbacks_.lost(why);
  });
}

void MqttLink::onMessage(mosquitto*, void* obj, const mosquitto_message* msg,
                         const mqtt5__property* props) {
  auto* self = static_cast<MqttLink*>(obj);
  ++self->received_;
  self->receivedBytes_ += static_cast<std::size_t>(std::max(msg->payloadlen, 0));
  guarded("libmosquitto's message callback", kGoingOn, [&] {
    if (!self->callbacks_.message) return;
    Message m;
    m.topic = msg->topic;
    m.payload = std::string_view(static_cast<const char*>(msg->payload),
                                 static_cast<std::size_t>(msg->payloadlen));
    m.retain = msg->retain;
    char* key = nullptr;
    char* value = nullptr;
    bool skipFirst = false;
    for (const mosquitto_property* p = props;
         (p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &key, &value,
                                                  skipFirst));
         skipFirst = true) {
      std::unique_ptr<char, decltype(&std::free)> k(key, &std::free), v(value, &std::free);
      m.properties[k.get()] = v.get();
    }
    std::uint32_t expiry = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false)) {
      m.expiry = std::chrono::seconds(expiry);
    }
    std::uint8_t format = 0;
    if (mosquitto_property_read_byte(props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, &format, false)) {
      m.utf8 = format == 1;
    }
    char* response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
      std::unique_ptr<char, decltype(&std::free)> owned(response, &std::free);
      m.responseTopic = response;
    }
    void* correlation = nullptr;
    std::uint16_t correlationLength = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &correlationLength, false)) {
      std::unique_ptr<void, decltype(&std::free)> owned(correlation, &std::free);
      m.correlation.emplace(static_cast<const char*>(correlation), correlationLength);
    }
    self->callbacks_.message(m);
  });
}

void MqttLink::onPublish(mosquitto*, void* obj, int mid, int reason, const mqtt5__property*) {
  auto* self = static_cast<MqttLink*>(obj);
  guarded("libmosquitto's publish callback", kGoingOn, [&] { self->complete(mid, reason); });
}

void MqttLink::onSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted,
                           const mqtt5__property*) {
  auto* self = static_cast<MqttLink*>(obj);
  // One topic per SUBSCRIBE: its granted QoS, or the refusal's reason code.
  guarded("libmosquitto's subscribe callback", kGoingOn,
          [&] { self->complete(mid, count > 0 ? granted[0] : MQTT_RC_UNSPECIFIED); });
}

}  // namespace dim::detail
