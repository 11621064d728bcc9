// The MQTT 5 clients of the object benchmark: a retained object message, a subscriber of every
// object topic that counts and keeps what it got, and one libmosquitto client publishing the
// same messages as the baselines do.
#pragma once

#include <mosquitto.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Whole.h"

namespace bench {

// One retained message as a subscriber got it.
struct Message {
  std::string topic, payload;
  std::vector<std::pair<std::string, std::string>> properties;
  bool utf8 = false;
};

//! The user properties of a message, in order.
std::vector<std::pair<std::string, std::string>> userProperties(const mosquitto_property* props);

// MQTT 5 properties of a retained object message: its user properties and, for a text, the
// payload format indicator.
mosquitto_property* propertiesOf(const Message& m);

// A libmosquitto client (MQTT 5, clean session); start() connects it and runs its loop on a
// thread of its own.
mosquitto* connectV5(void* self);
void start(mosquitto* mosq, int port);
void finish(mosquitto* mosq);

// A subscriber of every object topic of prefix "dim" (QoS 1) and of the two lists: counts the
// objects, notes when the folders list and the last object came and the lists' sizes, and keeps
// the messages when asked.
class ObjectSubscriber {
 public:
  ObjectSubscriber(int port, bool keep);
  ~ObjectSubscriber() { finish(mosq_); }
  ObjectSubscriber(const ObjectSubscriber&) = delete;
  ObjectSubscriber& operator=(const ObjectSubscriber&) = delete;

  //! Waits until count objects came; false after the timeout, or after quiet seconds without
  //! one once some came.
  bool waitFor(std::size_t count, std::chrono::seconds timeout, std::chrono::seconds quiet);
  std::size_t objects() {
    std::lock_guard lock(m_);
    return objects_;
  }
  Clock::time_point listed() {
    std::lock_guard lock(m_);
    return listed_;
  }
  //! The bytes of the first two lists.
  std::size_t listBytes() {
    std::lock_guard lock(m_);
    return folders_ + conditions_;
  }
  Clock::time_point last() {
    std::lock_guard lock(m_);
    return last_;
  }
  std::vector<Message> take() {
    std::lock_guard lock(m_);
    return std::move(kept_);
  }

 private:
  void got(const mosquitto_message* msg, const mosquitto_property* props);

  const bool keep_;
  mosquitto* mosq_;
  std::mutex m_;
  std::condition_variable cv_;
  int subscribed_ = 0;
  std::size_t objects_ = 0, folders_ = 0, conditions_ = 0;
  Clock::time_point listed_, last_;
  std::vector<Message> kept_;
};

// Publishes messages retained at QoS 1 from one client as fast as it takes them, and waits for
// the broker's answers; when it began.
Clock::time_point publishAll(int port, const std::vector<Message>& messages);

}  // namespace bench
