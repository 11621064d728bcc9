/*
 * Publishes and receives retained MQTT 5 messages through libmosquitto, so that the time for a
 * whole set can be taken. A client is created, given its callbacks and only then started, because
 * its network loop runs on another thread and calls back from there. That thread and the waiting
 * caller share counters under a mutex and signal through a condition variable. Shutdown ends the
 * loop thread before the client and the state its callbacks use go away.
 */
#include "ObjectClients.h"

#include <mqtt_protocol.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace bench {

std::vector<std::pair<std::string, std::string>> userProperties(const mosquitto_property* props) {
  std::vector<std::pair<std::string, std::string>> out;
  bool first = true;
  // The first pass may return the head itself; later passes skip the property found last, which
  // would otherwise be found again without end.
  for (const mosquitto_property* p = props;; first = false) {
    char *name = nullptr, *value = nullptr;
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, !first);
    if (p == nullptr) break;
    out.emplace_back(name, value);
    // The library allocates both strings for the caller, who has to free them.
    std::free(name);
    std::free(value);
  }
  return out;
}

mosquitto_property* propertiesOf(const Message& m) {
  mosquitto_property* props = nullptr;
  // The value 1 declares the payload to be UTF-8 text; without the property it counts as plain
  // bytes.
  if (m.utf8) mosquitto_property_add_byte(&props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
  for (const auto& [k, v] : m.properties)
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, k.c_str(), v.c_str());
  return props;
}

// Self comes back as the obj argument of each callback, so it has to outlive the loop thread.
mosquitto* connectV5(void* self) {
  mosquitto_lib_init();
  // A null id lets the library choose one, which it allows only with a clean session.
  mosquitto* mosq = mosquitto_new(nullptr, true, self);
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  return mosq;
}

void start(mosquitto* mosq, int port) {
  if (mosquitto_connect_bind_v5(mosq, "127.0.0.1", port, 60, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("cannot connect to the benchmark broker");
  mosquitto_loop_start(mosq);
}

void finish(mosquitto* mosq) {
  mosquitto_disconnect(mosq);
  // Without force this waits for the loop thread to end by itself, which the disconnect before it
  // brings about.
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
}

ObjectSubscriber::ObjectSubscriber(int port, bool keep) : keep_(keep) {
  mosq_ = connectV5(this);
  mosquitto_message_v5_callback_set(
      mosq_, [](mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property* p) {
        static_cast<ObjectSubscriber*>(obj)->got(msg, p);
      });
  mosquitto_subscribe_v5_callback_set(
      mosq_, [](mosquitto*, void* obj, int, int, const int*, const mosquitto_property*) {
        auto* self = static_cast<ObjectSubscriber*>(obj);
        std::lock_guard lock(self->m_);
        ++self->subscribed_;
        self->cv_.notify_all();
      });
  start(mosq_, port);
  mosquitto_subscribe_v5(mosq_, nullptr, "dim/objects/#", 1, 0, nullptr);
  mosquitto_subscribe_v5(mosq_, nullptr, "dim/services/FOLDERS_SERVICE", 0, 0, nullptr);
  mosquitto_subscribe_v5(mosq_, nullptr, "dim/services/CONDITIONS_SERVICE", 0, 0, nullptr);
  std::unique_lock lock(m_);
  // Each of the three subscriptions is acknowledged on its own. Returning only after the third
  // means that what is published from then on reaches this client.
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return subscribed_ == 3; }))
    throw std::runtime_error("the subscriber was not subscribed");
}

// Each wait lasts up to quiet. With quiet 5 s and timeout 60 s, a silent start is checked against
// the deadline every 5 s, while after the first object a single gap of 5 s gives false.
bool ObjectSubscriber::waitFor(std::size_t count, std::chrono::seconds timeout,
                               std::chrono::seconds quiet) {
  std::unique_lock lock(m_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (objects_ >= count) return true;
    const std::size_t seen = objects_;
    if (cv_.wait_for(lock, quiet, [&] { return objects_ != seen; })) continue;
    if (seen > 0 || Clock::now() > deadline) return false;
  }
}

void ObjectSubscriber::got(const mosquitto_message* msg, const mosquitto_property* props) {
  // Taken first, so that neither the copying nor the wait for the lock counts in the figure.
  const auto now = Clock::now();
  const std::string_view topic = msg->topic;
  if (topic.rfind("dim/objects/", 0) != 0) {
    std::lock_guard lock(m_);
    if (topic.find("FOLDERS") != std::string_view::npos) {
      // A default time point and a size of 0 stand for "not seen yet", so later publications of a
      // list leave the first figures alone.
      if (listed_ == Clock::time_point()) listed_ = now;
      if (folders_ == 0) folders_ = static_cast<std::size_t>(msg->payloadlen);
    } else if (conditions_ == 0) {
      conditions_ = static_cast<std::size_t>(msg->payloadlen);
    }
    return;
  }
  Message m;
  // The message belongs to the library and ends with the callback, hence the copies. They are made
  // before the lock is taken, so readers of the counters don't wait for them.
  if (keep_) {
    m.topic = topic;
    m.payload.assign(static_cast<const char*>(msg->payload),
                     static_cast<std::size_t>(msg->payloadlen));
    m.properties = userProperties(props);
    std::uint8_t format = 0;
    m.utf8 = mosquitto_property_read_byte(props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, &format,
                                          false) != nullptr &&
             format == 1;
  }
  std::lock_guard lock(m_);
  ++objects_;
  last_ = now;
  if (keep_) kept_.push_back(std::move(m));
  cv_.notify_all();
}

Clock::time_point publishAll(int port, const std::vector<Message>& messages) {
  struct Acks {
    std::mutex m;
    std::condition_variable cv;
    std::size_t n = 0;
  } acks;
  mosquitto* mosq = connectV5(&acks);
  // At QoS 1 this runs when the broker has acknowledged a message, not when it was sent.
  mosquitto_publish_v5_callback_set(mosq,
                                    [](mosquitto*, void* obj, int, int, const mosquitto_property*) {
                                      auto* a = static_cast<Acks*>(obj);
                                      std::lock_guard lock(a->m);
                                      ++a->n;
                                      a->cv.notify_all();
                                    });
  start(mosq, port);
  // Connecting is left out of the time; the caller measures from here to an end of its own choice.
  const auto t0 = Clock::now();
  for (const Message& m : messages) {
    mosquitto_property* props = propertiesOf(m);
    mosquitto_publish_v5(mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                         m.payload.data(), 1, true, props);
    // The publish call leaves the property list with the caller, so each round frees its own.
    mosquitto_property_free_all(&props);
  }
  {
    std::unique_lock lock(acks.m);
    // With no messages the condition holds at once.
    acks.cv.wait(lock, [&] { return acks.n >= messages.size(); });
  }
  // The callback uses acks, a local, so the loop thread has to end before this function returns.
  finish(mosq);
  return t0;
}

}  // namespace bench
