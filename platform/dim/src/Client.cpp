// The client: one clean MQTT session that follows every presence record, plus the service
// topics being read or watched. "Sync" publishes a marker to the client's own topic and waits
// for it to come back: the broker then has delivered every retained message subscribed before.
// Everything here is read at QoS 0, so the marker cannot overtake a retained message waiting for
// an in-flight slot, and each answer is one packet. A watcher that misses an update while the
// link is down gets the current value again when the link is back and it resubscribes.
#include "dim/Client.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "MqttLink.h"
#include "Topics.h"
#include "dim/Exception.h"

namespace dim {

using detail::Message;
using detail::MqttLink;

namespace {
std::string newClientId() {
  static std::atomic<unsigned> counter{0};
  // No '/', '+' or '#': brokers match ACL patterns on the client id (%c) only then.
  return "dimclient-" + detail::hostName() + "-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter);
}
}  // namespace

class Client::Impl {
 public:
  struct Watcher {
    std::string topic;
    std::function<void(const Value&)> onValue;
    bool delivered = false;
  };

  explicit Impl(const Settings& settings)
      : settings_(settings),
        clientId_(newClientId()),
        syncTopic_(settings.topicPrefix + "/clients/" + clientId_ + "/sync"),
        link_(settings, clientId_, false,
              MqttLink::Callbacks{[this] { onConnected(); }, nullptr,
                                  [this](const Message& m) { onMessage(m); },
                                  [this](int mid) { onCompleted(mid); }}) {
    link_.connect();
    waitPending("subscribing");
    sync();
  }

  ~Impl() { link_.disconnect(); }

  std::vector<ServerInfo> servers() {
    sync();
    std::lock_guard lock(mutex_);
    std::vector<ServerInfo> out;
    for (const auto& [name, info] : servers_) out.push_back(info);
    return out;
  }

  Value read(const std::string& service, std::chrono::milliseconds timeout) {
    const std::string topic = detail::serviceTopic(settings_.topicPrefix, service);
    TopicRef ref(*this, topic);
    sync();
    std::unique_lock lock(mutex_);
    const Offer offer = offering(service);
    auto it = values_.find(topic);
    if (it != values_.end()) return it->second;
    if (offer.info.empty) return Value{"", offer.info.format, offer.server};
    if (!cv_.wait_for(lock, timeout, [&] { return values_.count(topic) != 0; })) {
      throw Timeout("no value of service '" + service + "' arrived within " +
                    std::to_string(timeout.count()) + " ms");
    }
    return values_.at(topic);
  }

  class Sub : public Subscription {
   public:
    Sub(std::shared_ptr<Impl> impl, std::shared_ptr<Watcher> w)
        : impl_(std::move(impl)), w_(std::move(w)) {}
    ~Sub() override { impl_->unwatch(w_); }

   private:
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<Watcher> w_;
  };

  std::unique_ptr<Subscription> subscribe(std::shared_ptr<Impl> self, const std::string& service,
                                          std::function<void(const Value&)> onValue) {
    auto w = std::make_shared<Watcher>();
    w->topic = detail::serviceTopic(settings_.topicPrefix, service);
    w->onValue = std::move(onValue);
    {
      std::lock_guard lock(mutex_);
      watchers_.insert(w);
    }
    addTopic(w->topic);
    auto sub = std::make_unique<Sub>(std::move(self), w);
    sync();
    Offer offer;
    {
      std::lock_guard lock(mutex_);
      offer = offering(service);  // throws NotFound; sub's destructor then unwatches
    }
    std::lock_guard calls(callbackMutex_);
    if (!w->delivered && offer.info.empty) {
      w->delivered = true;
      w->onValue(Value{"", offer.info.format, offer.server});
    }
    return sub;
  }

  void send(const std::string& command, const std::string& bytes, bool requireServer) {
    if (requireServer) {
      sync();
      std::lock_guard lock(mutex_);
      bool taken = false;
      for (const auto& [name, info] : servers_) {
        for (const auto& c : info.commands) taken = taken || c.name == command;
      }
      if (!taken) {
        throw NotFound("no live server takes command '" + command + "' on the broker at " +
                       settings_.address() + " (prefix '" + settings_.topicPrefix + "')");
      }
    }
    std::unique_lock lock(mutex_);
    const int mid =
        link_.publish(detail::commandTopic(settings_.topicPrefix, command), bytes, 2, false);
    pending_.insert(mid);
    if (!cv_.wait_for(lock, settings_.connectTimeout, [&] { return pending_.count(mid) == 0; })) {
      throw Timeout("the broker at " + settings_.address() + " did not take command '" + command +
                    "' in time");
    }
  }

 private:
  // Holds a subscription to a topic for as long as it lives.
  struct TopicRef {
    TopicRef(Impl& impl, std::string topic) : impl_(impl), topic_(std::move(topic)) {
      impl_.addTopic(topic_);
    }
    ~TopicRef() { impl_.removeTopic(topic_); }
    Impl& impl_;
    std::string topic_;
  };

  void addTopic(const std::string& topic) {
    std::unique_lock lock(mutex_);
    if (topics_[topic]++ == 0) pending_.insert(link_.subscribe(topic, 0));
    lock.unlock();
    waitPending("subscribing to '" + topic + "'");
  }

  void removeTopic(const std::string& topic) {
    std::lock_guard lock(mutex_);
    if (--topics_[topic] > 0) return;
    topics_.erase(topic);
    values_.erase(topic);
    link_.unsubscribe(topic);
  }

  void unwatch(const std::shared_ptr<Watcher>& w) {
    {
      std::lock_guard lock(mutex_);
      watchers_.erase(w);
    }
    std::lock_guard calls(callbackMutex_);  // no callback of w runs once this returns
    removeTopic(w->topic);
  }

  struct Offer {
    ServiceInfo info;
    std::string server;
  };
  // REQUIRES: mutex_ held. The presence entry of a live server offering the service.
  Offer offering(const std::string& service) const {
    for (const auto& [name, info] : servers_) {
      for (const auto& s : info.services) {
        if (s.name == service) return {s, name};
      }
    }
    throw NotFound("no live server offers service '" + service + "' on the broker at " +
                   settings_.address() + " (prefix '" + settings_.topicPrefix + "')");
  }

  void waitPending(const std::string& what) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, settings_.connectTimeout, [&] { return pending_.empty(); })) {
      throw Timeout("the broker at " + settings_.address() + " did not answer in time (" + what +
                    ")");
    }
  }

  void sync() {
    std::unique_lock lock(mutex_);
    const unsigned long n = ++syncSent_;
    link_.publish(syncTopic_, std::to_string(n), 0, false);
    if (!cv_.wait_for(lock, settings_.connectTimeout, [&] { return syncSeen_ >= n; })) {
      throw Timeout("the broker at " + settings_.address() +
                    " did not echo this client's messages in time; is it allowed to read " +
                    syncTopic_ + "?");
    }
  }

  // on the network thread, after every accepted connection: (re)subscribe everything
  void onConnected() {
    std::lock_guard lock(mutex_);
    pending_.insert(link_.subscribe(settings_.topicPrefix + "/servers/+", 0));
    pending_.insert(link_.subscribe(syncTopic_, 0));
    for (const auto& [topic, count] : topics_) pending_.insert(link_.subscribe(topic, 0));
  }

  void onCompleted(int mid) {
    std::lock_guard lock(mutex_);
    pending_.erase(mid);
    cv_.notify_all();
  }

  // on the network thread
  void onMessage(const Message& m) {
    const std::string servers = settings_.topicPrefix + "/servers/";
    const std::string services = settings_.topicPrefix + "/services/";
    std::vector<std::shared_ptr<Watcher>> toCall;
    Value value;
    {
      std::lock_guard lock(mutex_);
      if (m.topic == syncTopic_) {
        syncSeen_ = std::max(syncSeen_, std::stoul(m.payload));
      } else if (m.topic.compare(0, servers.size(), servers) == 0) {
        const std::string name = m.topic.substr(servers.size());
        if (m.payload.empty()) {
          servers_.erase(name);
        } else {
          try {
            servers_[name] = detail::decodePresence(m.payload);
          } catch (const Error&) {
            servers_.erase(name);  // not ours to read
          }
        }
      } else if (m.topic.compare(0, services.size(), services) == 0 &&
                 topics_.count(m.topic) != 0) {
        auto format = m.properties.find("format");
        auto server = m.properties.find("server");
        value = Value{m.payload, format == m.properties.end() ? "" : format->second,
                      server == m.properties.end() ? "" : server->second};
        values_[m.topic] = value;
        for (const auto& w : watchers_) {
          if (w->topic == m.topic) toCall.push_back(w);
        }
      }
    }
    cv_.notify_all();
    if (toCall.empty()) return;
    std::lock_guard calls(callbackMutex_);
    for (const auto& w : toCall) {
      if (watchers_.count(w) == 0) continue;
      w->delivered = true;
      w->onValue(value);
    }
  }

  Settings settings_;
  std::string clientId_, syncTopic_;

  std::mutex mutex_;  // guards the fields below
  std::condition_variable cv_;
  std::map<std::string, ServerInfo> servers_;  // live servers by name
  std::map<std::string, int> topics_;          // subscribed service topics, with users
  std::map<std::string, Value> values_;        // last value seen per subscribed topic
  std::set<std::shared_ptr<Watcher>> watchers_;
  std::set<int> pending_;  // subscriptions and publishes not yet acknowledged
  unsigned long syncSent_ = 0, syncSeen_ = 0;
  std::recursive_mutex callbackMutex_;  // held while user callbacks run

  MqttLink link_;  // last: its network thread stops before the fields above go
};

Client::Client(const Settings& settings) : impl_(std::make_shared<Impl>(settings)) {}
Client::~Client() = default;
std::vector<ServerInfo> Client::servers() {
  return impl_->servers();
}
Value Client::read(const std::string& service, std::chrono::milliseconds timeout) {
  return impl_->read(service, timeout);
}
std::unique_ptr<Client::Subscription> Client::subscribe(const std::string& service,
                                                        std::function<void(const Value&)> onValue) {
  return impl_->subscribe(impl_, service, std::move(onValue));
}
void Client::send(const std::string& command, const std::string& bytes, bool requireServer) {
  impl_->send(command, bytes, requireServer);
}

}  // namespace dim
