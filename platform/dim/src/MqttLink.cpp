#include "MqttLink.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "dim/Exception.h"

namespace dim::detail {

namespace {

// libmosquitto needs one process-wide initialisation before any client exists.
void initLibrary() {
  static const bool done = [] {
    mosquitto_lib_init();
    return true;
  }();
  (void)done;
}

// Checks that a TCP connection to the broker opens within the timeout. libmosquitto's own
// connect blocks without a bound, so it runs only after this has answered.
void checkReachable(const Settings& s) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(s.port);
  if (const int rc = getaddrinfo(s.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    throw BrokerError("cannot resolve broker host '" + s.host + "': " + gai_strerror(rc) +
                      "; check DIM_BROKER");
  }
  std::string why = "no address";
  const auto deadline = std::chrono::steady_clock::now() + s.connectTimeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      rc = poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (rc == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    why = rc == 0 ? "" : std::strerror(errno);
    close(fd);
    if (rc == 0) break;
  }
  freeaddrinfo(res);
  if (!why.empty()) {
    throw BrokerError("cannot reach the broker at " + s.address() + ": " + why +
                      "; is it running? (set DIM_BROKER=host:port)");
  }
}

// How long the broker keeps a persistent session (its queued commands) without its client.
constexpr int kSessionExpirySeconds = 86400;

}  // namespace

MqttLink::MqttLink(const Settings& settings, std::string clientId, bool persistent,
                   Callbacks callbacks)
    : settings_(settings),
      clientId_(std::move(clientId)),
      persistent_(persistent),
      keepAlive_(settings.keepAliveSeconds),
      callbacks_(std::move(callbacks)) {
  settings_.validate();
  initLibrary();
  mosq_ = mosquitto_new(clientId_.c_str(), !persistent_, this);
  if (mosq_ == nullptr) throw BrokerError("cannot create an MQTT client: out of memory");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(mosq_, &MqttLink::onConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttLink::onDisconnect);
  mosquitto_message_v5_callback_set(mosq_, &MqttLink::onMessage);
  mosquitto_publish_v5_callback_set(mosq_, &MqttLink::onPublish);
  mosquitto_subscribe_v5_callback_set(mosq_, &MqttLink::onSubscribe);
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
  if (!settings_.username.empty()) {
    const std::string password = settings_.password();
    if (mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                  settings_.passwordFile.empty() ? nullptr : password.c_str()) !=
        MOSQ_ERR_SUCCESS) {
      fail("setting the broker credentials");
    }
  }
  if (!settings_.caFile.empty()) {
    if (const int rc =
            mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw ConfigError("DIM_BROKER_CAFILE='" + settings_.caFile +
                        "' cannot be used for TLS: " + mosquitto_strerror(rc));
    }
  }
}

MqttLink::~MqttLink() {
  disconnect();
  mosquitto_destroy(mosq_);
}

void MqttLink::fail(const std::string& what) {
  throw BrokerError("MQTT client: " + what + " failed");
}

void MqttLink::setWill(const std::string& topic) {
  if (mosquitto_will_set_v5(mosq_, topic.c_str(), 0, nullptr, 1, true, nullptr) !=
      MOSQ_ERR_SUCCESS) {
    fail("setting the last will on '" + topic + "'");
  }
}

void MqttLink::connect() {
  checkReachable(settings_);
  mosquitto_property* props = nullptr;
  if (persistent_) {
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpirySeconds);
  }
  const int rc = mosquitto_connect_bind_v5(mosq_, settings_.host.c_str(), settings_.port,
                                           keepAlive_, nullptr, props);
  mosquitto_property_free_all(&props);
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string hint =
        rc == MOSQ_ERR_TLS ? " (check DIM_BROKER_CAFILE and the broker's certificate)" : "";
    throw BrokerError("cannot connect to the broker at " + settings_.address() + ": " +
                      (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)) +
                      hint);
  }
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) fail("starting the network thread");
  loopRunning_ = true;

  // The broker answered TCP, so a link that drops before its CONNACK (TLS, protocol) has failed.
  std::unique_lock lock(mutex_);
  const bool answered = cv_.wait_for(lock, settings_.connectTimeout, [&] {
    return connackCode_.has_value() || !lastError_.empty();
  });
  const int code = connackCode_.value_or(-1);
  const std::string lastError = lastError_;
  lock.unlock();
  if (answered && code == 0) return;
  disconnect();
  if (!answered || code == -1) {
    throw BrokerError(
        "the broker at " + settings_.address() + " did not accept the connection" +
        (answered ? "" : " within " + std::to_string(settings_.connectTimeout.count()) + " ms") +
        (lastError.empty() ? "" : " (" + lastError + ")") +
        (settings_.caFile.empty() ? "" : "; check DIM_BROKER_CAFILE and the broker's certificate"));
  }
  std::string why = mosquitto_reason_string(code);
  if (code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == MQTT_RC_NOT_AUTHORIZED) {
    why += "; check DIM_BROKER_USERNAME and DIM_BROKER_PASSWORD_FILE";
  }
  throw BrokerError("the broker at " + settings_.address() + " refused the connection: " + why);
}

int MqttLink::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                      const Properties& props) {
  mosquitto_property* list = nullptr;
  for (const auto& [k, v] : props)
    mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, k.c_str(), v.c_str());
  int mid = 0;
  const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), qos, retain, list);
  mosquitto_property_free_all(&list);
  // While disconnected, libmosquitto keeps QoS>0 messages and sends them on reconnection;
  // MOSQ_ERR_NO_CONN for those is not a loss.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    throw BrokerError("cannot publish on '" + topic + "': " + mosquitto_strerror(rc));
  }
  return mid;
}

int MqttLink::subscribe(const std::string& topic, int qos) {
  int mid = 0;
  const int rc = mosquitto_subscribe_v5(mosq_, &mid, topic.c_str(), qos, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    throw BrokerError("cannot subscribe to '" + topic + "': " + mosquitto_strerror(rc));
  }
  return mid;
}

void MqttLink::unsubscribe(const std::string& topic) {
  mosquitto_unsubscribe_v5(mosq_, nullptr, topic.c_str(), nullptr);
}

void MqttLink::disconnect() {
  if (!loopRunning_) return;
  mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  mosquitto_loop_stop(mosq_, false);
  loopRunning_ = false;
}

void MqttLink::onConnect(mosquitto* mosq, void* obj, int rc, int, const mqtt5__property* props) {
  auto* self = static_cast<MqttLink*>(obj);
  // A dead peer is found within about 25 s even when no MQTT traffic flows.
  if (const int fd = mosquitto_socket(mosq); fd >= 0) {
    const int on = 1, idle = 10, interval = 5, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  }
  // A broker may shorten the session it keeps (ejabberd: 5 minutes unless configured); commands
  // queued for longer are then dropped, which only this CONNACK property tells.
  uint32_t granted = 0;
  if (rc == 0 && self->persistent_ &&
      mosquitto_property_read_int32(props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, &granted, false) &&
      granted < kSessionExpirySeconds) {
    std::cerr << "dim: the broker at " << self->settings_.address() << " keeps the session of '"
              << self->clientId_ << "' only " << granted << " s after a disconnection (asked "
              << kSessionExpirySeconds
              << " s): commands sent while it is away longer are lost; raise the broker's limit"
              << " (ejabberd: mod_mqtt session_expiry)" << std::endl;
  }
  // The owner's work (subscriptions, publishes) is queued before connect() returns.
  if (rc == 0 && self->callbacks_.connected) self->callbacks_.connected();
  {
    std::lock_guard lock(self->mutex_);
    if (!self->connackCode_ || *self->connackCode_ != 0) self->connackCode_ = rc;
  }
  self->cv_.notify_all();
}

void MqttLink::onDisconnect(mosquitto*, void* obj, int rc, const mqtt5__property*) {
  auto* self = static_cast<MqttLink*>(obj);
  const std::string why = rc == MOSQ_ERR_CONN_LOST ? "connection lost"
                          : rc > 0 && rc < 128     ? mosquitto_strerror(rc)
                                                   : mosquitto_reason_string(rc);
  {
    std::lock_guard lock(self->mutex_);
    self->lastError_ = why;
  }
  self->cv_.notify_all();
  if (rc != 0 && self->callbacks_.lost) self->callbacks_.lost(why);
}

void MqttLink::onMessage(mosquitto*, void* obj, const mosquitto_message* msg,
                         const mqtt5__property* props) {
  auto* self = static_cast<MqttLink*>(obj);
  if (!self->callbacks_.message) return;
  Message m;
  m.topic = msg->topic;
  m.payload.assign(static_cast<const char*>(msg->payload),
                   static_cast<std::size_t>(msg->payloadlen));
  char* key = nullptr;
  char* value = nullptr;
  bool skipFirst = false;
  for (const mosquitto_property* p = props;
       (p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &key, &value,
                                                skipFirst));
       skipFirst = true) {
    m.properties[key] = value;
    std::free(key);
    std::free(value);
  }
  self->callbacks_.message(m);
}

void MqttLink::onPublish(mosquitto*, void* obj, int mid, int, const mqtt5__property*) {
  auto* self = static_cast<MqttLink*>(obj);
  if (self->callbacks_.completed) self->callbacks_.completed(mid);
}

void MqttLink::onSubscribe(mosquitto*, void* obj, int mid, int, const int*,
                           const mqtt5__property*) {
  auto* self = static_cast<MqttLink*>(obj);
  if (self->callbacks_.completed) self->callbacks_.completed(mid);
}

}  // namespace dim::detail
