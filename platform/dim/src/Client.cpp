// The client: one clean MQTT session that follows every presence record, plus the service
// topics being read or watched. "Sync" publishes a marker to the client's own topic and waits
// for it to come back: the broker then has delivered every retained message subscribed before.
// Everything here is read at QoS 0, so the marker cannot overtake a retained message waiting for
// an in-flight slot, and each answer is one packet. A watcher that misses an update while the
// link is down gets the current value again when the link is back and it resubscribes. A
// presence record counts only until its message expiry: a record that no server refreshes any
// more (its server died behind a bridge) stops being live here too.
#include "dim/Client.h"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "Guard.h"
#include "LiveServers.h"
#include "MqttLink.h"
#include "Mutex.h"
#include "Topics.h"
#include "ValueStore.h"
#include "dim/Exception.h"

namespace dim {

using detail::CondVar;
using detail::Message;
using detail::MqttLink;
using detail::MutexLock;
using detail::Outcome;

namespace {
// The PUBCOMP reason of a broker that does not know a QoS 2 command's packet id: after a move
// to the next broker, libmosquitto sends that broker the PUBREL of a command the lost one held.
constexpr int kPacketIdNotFound = 0x92;

}  // namespace

class Client::Impl {
 public:
  struct Watcher {
    std::string topic;
    std::function<void(const Value&)> onValue;
    std::atomic<bool> active{true};      // cleared by unwatch: no call starts after that
    std::atomic<bool> delivered{false};  // a value was handed to onValue
  };

  struct RetainedWatcher {
    std::string filter;  // the whole topic filter, prefix included
    std::function<void(const Retained&)> onMessage;
    std::atomic<bool> active{true};
  };

  explicit Impl(const Settings& settings)
      : settings_(settings),
        clientId_(detail::randomClientId(settings)),
        nonce_(detail::newNonce()),
        syncTopic_(detail::syncTopic(settings.topicPrefix, clientId_)),
        replyTopic_(detail::repliesOf(settings.topicPrefix, detail::idUser(settings)) +
                    clientId_.substr(clientId_.find('/') + 1)),
        link_(settings, clientId_, false,
              MqttLink::Callbacks{[this] { onConnected(); }, nullptr,
                                  [this](const Message& m) { onMessage(m); },
                                  [this](const Outcome& o) { onCompleted(o); }}) {
    link_.connect();
    std::vector<int> first;
    {
      MutexLock lock(mutex_);
      first = firstSubscriptions_;
    }
    for (int mid : first) {
      if (const Outcome o = await(mid, "subscribing"); o.refused()) {
        throw BrokerError(o.describe() + "; check the broker's ACL for " + who(), o.reason);
      }
    }
    sync();
  }

  ~Impl() {
    detail::guarded("closing the client's connection", "the connection is dropped",
                    [this] { link_.disconnect(); });
  }

  std::uint64_t connections() const { return connections_.load(); }

  std::vector<ServerInfo> servers() EXCLUDES(mutex_) {
    sync();
    MutexLock lock(mutex_);
    return servers_.live();
  }

  Value read(const std::string& service, std::chrono::milliseconds timeout) EXCLUDES(mutex_) {
    const std::string topic = detail::serviceTopic(settings_.topicPrefix, service);
    TopicRef ref(*this, topic);
    sync();
    MutexLock lock(mutex_);
    const Offer offer = offering(service);
    auto it = values_.find(topic);
    if (it != values_.end()) return it->second;
    if (offer.info.empty) return Value{"", offer.info.format, offer.server};
    if (!cv_.waitFor(mutex_, timeout,
                     [&]() REQUIRES(mutex_) { return values_.count(topic) != 0; })) {
      throw Timeout("no value of service '" + service + "' arrived within " +
                    std::to_string(timeout.count()) + " ms");
    }
    return values_.at(topic);
  }

  // The subscription handed to the caller: its watcher is unwatched when it goes.
  template <typename W>
  class Sub : public Subscription {
   public:
    Sub(std::shared_ptr<Impl> impl, std::shared_ptr<W> w)
        : impl_(std::move(impl)), w_(std::move(w)) {}
    ~Sub() override { impl_->unwatch(w_); }

   private:
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<W> w_;
  };

  std::unique_ptr<Subscription> subscribe(std::shared_ptr<Impl> self, const std::string& service,
                                          std::function<void(const Value&)> onValue)
      EXCLUDES(mutex_) {
    auto w = std::make_shared<Watcher>();
    w->topic = detail::serviceTopic(settings_.topicPrefix, service);
    w->onValue = std::move(onValue);
    {
      MutexLock lock(mutex_);
      watchers_.insert(w);  // before the subscription, so that the retained value is seen
    }
    try {
      addTopic(w->topic);
    } catch (...) {
      MutexLock lock(mutex_);
      watchers_.erase(w);
      throw;
    }
    auto sub = std::make_unique<Sub<Watcher>>(std::move(self), w);  // from here on, it unwatches
    sync();
    {
      MutexLock lock(mutex_);
      const Offer offer = offering(service);  // throws NotFound
      // The broker sends the retained value only to a topic's first subscription, and an empty
      // value is never retained: hand the current one over on the network thread, at the next
      // marker, unless a value came first.
      auto it = values_.find(w->topic);
      if (it != values_.end()) {
        initialPending_.push_back({syncSent_ + 1, w, it->second});
      } else if (offer.info.empty) {
        initialPending_.push_back({syncSent_ + 1, w, Value{"", offer.info.format, offer.server}});
      } else {
        return sub;
      }
    }
    sync();
    return sub;
  }

  std::unique_ptr<Subscription> subscribeRetained(std::shared_ptr<Impl> self,
                                                  const std::string& filter,
                                                  std::function<void(const Retained&)> onMessage)
      EXCLUDES(mutex_) {
    auto w = std::make_shared<RetainedWatcher>();
    w->filter = settings_.topicPrefix + "/" + filter;
    w->onMessage = std::move(onMessage);
    {
      MutexLock lock(mutex_);
      retainedWatchers_.insert(w);  // before the subscription, so that no retained one is missed
    }
    try {
      addTopic(w->filter);
    } catch (...) {
      MutexLock lock(mutex_);
      retainedWatchers_.erase(w);
      throw;
    }
    auto sub = std::make_unique<Sub<RetainedWatcher>>(std::move(self), w);
    // The marker comes back behind every retained message of the filter: each was handed over.
    sync();
    return sub;
  }

  std::optional<Retained> readRetained(std::shared_ptr<Impl> self, const std::string& topic)
      EXCLUDES(mutex_) {
    std::optional<Retained> found;
    detail::Mutex m;
    {
      const auto sub = subscribeRetained(std::move(self), topic, [&](const Retained& r) {
        MutexLock lock(m);
        if (r.retained && r.topic == topic) found = r;
      });
    }
    MutexLock lock(m);
    return found;
  }

  // Called from a subscription's destructor; once it returns no call of w's runs or starts.
  void unwatch(const std::shared_ptr<RetainedWatcher>& w) EXCLUDES(mutex_, callbackMutex_) {
    {
      MutexLock lock(mutex_);
      retainedWatchers_.erase(w);
    }
    endCalls(w->active);
    removeTopic(w->filter);
  }

  // Throws NotFound unless a live server lists command (or request) in its presence record.
  void requireTaker(const std::string& command, bool request = false) EXCLUDES(mutex_) {
    sync();
    MutexLock lock(mutex_);
    if (!servers_.takes(command, request)) {
      throw NotFound("no live server " +
                     std::string(request ? "answers request '" : "takes command '") + command +
                     "' on the broker at " + link_.address() + " (prefix '" +
                     settings_.topicPrefix + "')");
    }
  }

  void send(const std::string& command, const std::string& bytes, bool requireServer)
      EXCLUDES(mutex_) {
    if (requireServer) requireTaker(command);
    publishCommand(command, bytes, {});
  }

  // Publishes a command at QoS 2 and waits for the broker to hold it; throws its refusal.
  // A command goes at QoS 2 (kept for an absent server), a request at QoS 1 (served only while
  // a server is there).
  void publishCommand(const std::string& command, const std::string& bytes,
                      detail::PublishOptions options, bool request = false) EXCLUDES(mutex_) {
    options.qos = request ? 1 : 2;
    options.retain = false;
    int mid = 0;
    {
      MutexLock lock(mutex_);
      mid = link_.publish(request ? detail::rpcTopic(settings_.topicPrefix, command)
                                  : detail::commandTopic(settings_.topicPrefix, command),
                          bytes, options);
      waiting_.insert(mid);
    }
    const std::string kind = request ? "request" : "command";
    const Outcome o = await(mid, "taking " + kind + " '" + command + "'");
    if (o.reason == kPacketIdNotFound) {
      const std::string why = "the broker that took " + kind + " '" + command +
                              "' was lost before it passed it on, and the next broker (" +
                              link_.address() + ") does not hold it: it was most likely not " +
                              "delivered";
      // A call reports it as unanswered (a command passed on may still be handled), a send as
      // not sent.
      if (!options.responseTopic.empty()) throw Timeout("no final answer: " + why);
      throw BrokerError(why + "; check, then send it again", o.reason);
    }
    if (o.refused()) {
      throw BrokerError(
          o.describe() + "; check the broker's ACL for " + who() + " and its packet size limit",
          o.reason);
    }
  }

  // A command (QoS 2, kept for an absent server) or a request (QoS 1, served only while a
  // server is there) asking for answers; the final answer is returned.
  std::string call(const std::string& command, const std::string& bytes,
                   std::chrono::milliseconds timeout,
                   const std::function<void(const std::string&)>& onInterim, bool request = false)
      EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    requireTaker(command, request);
    subscribeReplies();
    const std::string correlation = newCall();
    struct Forget {
      Impl& impl;
      const std::string& key;
      ~Forget() {
        MutexLock lock(impl.mutex_);
        impl.answers_.erase(key);
      }
    } forget{*this, correlation};
    publishCommand(command, bytes, {.responseTopic = replyTopic_, .correlation = correlation},
                   request);
    const std::string what = std::string(request ? "request" : "command") + " '" + command +
                             "' within " + std::to_string(timeout.count()) + " ms";
    for (;;) {
      const Answers answers = nextAnswers(correlation, deadline, what, request);
      if (onInterim) {
        for (const auto& a : answers.interim) onInterim(a);
      }
      if (!answers.final.empty()) return answers.final;
    }
  }

  // Called from a subscription's destructor; once it returns no call of w's runs or starts.
  void unwatch(const std::shared_ptr<Watcher>& w) EXCLUDES(mutex_, callbackMutex_) {
    {
      MutexLock lock(mutex_);
      watchers_.erase(w);
    }
    endCalls(w->active);
    removeTopic(w->topic);
  }

  // A watcher's callbacks stop: none starts after this, and one running (unless on this very
  // thread, the callback's own) has returned.
  void endCalls(std::atomic<bool>& active) EXCLUDES(callbackMutex_) {
    active = false;
    if (std::this_thread::get_id() != networkThread_.load()) {
      MutexLock calls(callbackMutex_);
    }
  }

 private:
  struct Initial {
    unsigned long marker;
    std::shared_ptr<Watcher> watcher;
    Value value;
  };

  // Holds a subscription to a topic for as long as it lives.
  struct TopicRef {
    TopicRef(Impl& impl, std::string topic) : impl_(impl), topic_(std::move(topic)) {
      impl_.addTopic(topic_);
    }
    ~TopicRef() { impl_.removeTopic(topic_); }
    TopicRef(const TopicRef&) = delete;  // one subscription, dropped once (assignment: impl_)
    Impl& impl_;
    std::string topic_;
  };

  // Subscribes to this client's reply topic at the first call; a refusal is thrown, and the
  // next call tries again.
  void subscribeReplies() EXCLUDES(mutex_) {
    int mid = 0;
    {
      MutexLock lock(mutex_);
      if (repliesWanted_) return;
      repliesWanted_ = true;
      mid = link_.subscribe(replyTopic_, {.qos = 1});
      if (mid == 0) return;  // disconnected: onConnected subscribes it
      waiting_.insert(mid);
    }
    if (const Outcome o = await(mid, "subscribing to '" + replyTopic_ + "'"); o.refused()) {
      MutexLock lock(mutex_);
      repliesWanted_ = false;
      throw BrokerError(o.describe() + "; check the broker's ACL for " + who() +
                            " (it may read its own reply topics)",
                        o.reason);
    }
  }

  // The correlation data of a new call; its answers are kept from now on, as one may come
  // before its publish returns.
  std::string newCall() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::string correlation = nonce_ + ":" + std::to_string(++calls_);
    answers_[correlation];
    return correlation;
  }

  struct Answers {
    std::vector<std::string> interim;
    std::string final;  // "" while the final answer has not come
  };
  // The answers to a call that came since the last look, up to its final one; throws Timeout
  // ("no final answer to <what>") when none came by the deadline.
  Answers nextAnswers(const std::string& correlation,
                      std::chrono::steady_clock::time_point deadline, const std::string& what,
                      bool request) EXCLUDES(mutex_) {
    Answers out;
    MutexLock lock(mutex_);
    auto& queue = answers_[correlation];
    cv_.waitUntil(mutex_, deadline, [&]() REQUIRES(mutex_) { return !queue.empty(); });
    if (queue.empty()) throw Timeout("no final answer to " + what);
    for (auto& a : queue) {
      if (!out.final.empty()) break;
      // A request is answered once (DimRpc has no interim answers): its answer, often a large
      // page, is final without being parsed here.
      if (!request && detail::outcomeOf(a) == detail::kInterimOutcome) {
        out.interim.push_back(std::move(a));
      } else {
        out.final = std::move(a);
      }
    }
    queue.clear();
    return out;
  }

  void addTopic(const std::string& topic) EXCLUDES(mutex_) {
    int mid = 0;
    {
      MutexLock lock(mutex_);
      if (topics_[topic]++ != 0) return;
      mid = link_.subscribe(topic, {.qos = 0});
      if (mid == 0) return;  // disconnected: onConnected subscribes it
      waiting_.insert(mid);
    }
    // A failed subscription is taken back, so that the caller has nothing to undo.
    Outcome o;
    try {
      o = await(mid, "subscribing to '" + topic + "'");
    } catch (...) {
      removeTopic(topic);
      throw;
    }
    if (o.refused()) {
      removeTopic(topic);
      throw BrokerError(o.describe() + "; check the broker's ACL for " + who(), o.reason);
    }
  }

  std::string who() const { return detail::who(settings_); }

  void removeTopic(const std::string& topic) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (--topics_[topic] > 0) return;
    topics_.erase(topic);
    values_.erase(topic);
    try {
      link_.unsubscribe(topic);
    } catch (const Error& e) {
      std::cerr << "dim: " << e.what() << std::endl;  // the topic's messages are ignored now
    }
  }

  using Offer = detail::LiveServers::Offer;
  // The presence entry of a live server offering the service.
  Offer offering(const std::string& service) const REQUIRES(mutex_) {
    if (auto offer = servers_.offering(service)) return *std::move(offer);
    throw NotFound("no live server offers service '" + service + "' on the broker at " +
                   link_.address() + " (prefix '" + settings_.topicPrefix + "')");
  }

  // Waits for the broker's answer to mid (registered in waiting_) and returns it.
  Outcome await(int mid, const std::string& what) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!cv_.waitFor(mutex_, settings_.connectTimeout,
                     [&]() REQUIRES(mutex_) { return results_.count(mid) != 0; })) {
      waiting_.erase(mid);
      throw Timeout("the broker at " + link_.address() + " did not answer in time (" + what + ")");
    }
    const Outcome o = results_.at(mid);
    results_.erase(mid);
    return o;
  }

  void sync() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const unsigned long n = ++syncSent_;
    link_.publish(syncTopic_, nonce_ + ":" + std::to_string(n), {.qos = 0});
    if (!cv_.waitFor(mutex_, settings_.connectTimeout,
                     [&]() REQUIRES(mutex_) { return syncSeen_ >= n; })) {
      throw Timeout("the broker at " + link_.address() + " did not echo this client's sync " +
                    "marker within " + std::to_string(settings_.connectTimeout.count()) +
                    " ms: it timed out (a broker whose ACL drops " + syncTopic_ +
                    " never echoes it)");
    }
  }

  // on the network thread, after every accepted connection: (re)subscribe everything
  void onConnected() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const bool first = !connected_;
    connected_ = true;
    ++connections_;
    // This broker (the same after a loss, or the next of the list) sends every live record
    // again: one that it does not send is not live here, and must not stay so.
    servers_.clear();
    std::vector<int> mids{link_.subscribe(detail::serversFilter(settings_.topicPrefix), {.qos = 0}),
                          link_.subscribe(syncTopic_, {.qos = 0})};
    for (const auto& [topic, count] : topics_) mids.push_back(link_.subscribe(topic, {.qos = 0}));
    if (repliesWanted_) link_.subscribe(replyTopic_, {.qos = 1});
    if (first) {
      firstSubscriptions_ = {mids[0], mids[1]};
      waiting_.insert(mids.begin(), mids.begin() + 2);
    }
  }

  // on the network thread
  void onCompleted(const Outcome& o) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (waiting_.erase(o.mid) != 0) {
        results_[o.mid] = o;
      } else if (o.refused() && reported_.insert(o.topic).second) {
        std::cerr << "dim: " << o.describe() << " (reported once)" << std::endl;
      }
    }
    cv_.notifyAll();
  }

  // What a message has the user's callbacks do, gathered under mutex_ and run after it.
  struct Calls {
    std::vector<std::shared_ptr<RetainedWatcher>> retained;
    std::vector<std::shared_ptr<Watcher>> watchers;
    Value value;                    // for watchers
    std::vector<Initial> initials;  // first values handed over at a marker
    bool empty() const { return retained.empty() && watchers.empty() && initials.empty(); }
  };

  // on the network thread
  void onMessage(const Message& m) EXCLUDES(mutex_, callbackMutex_) {
    networkThread_ = std::this_thread::get_id();
    Calls calls;
    {
      MutexLock lock(mutex_);
      take(m, calls);
    }
    cv_.notifyAll();
    if (calls.empty()) return;
    MutexLock held(callbackMutex_);
    run(m, calls);
  }

  // One handler per kind of message, by its topic. A message of a retained watcher's own
  // topics goes to that watcher alone.
  void take(const Message& m, Calls& calls) REQUIRES(mutex_) {
    for (const auto& w : retainedWatchers_) {
      if (detail::topicMatches(w->filter, m.topic)) calls.retained.push_back(w);
    }
    if (!calls.retained.empty()) return;
    if (m.topic == replyTopic_) {
      takeAnswer(m);
    } else if (m.topic == syncTopic_) {
      takeMarker(m.payload, calls.initials);
    } else if (const auto server = detail::serverOf(settings_.topicPrefix, m.topic)) {
      servers_.take(*server, m.payload, m.expiry);
    } else if (detail::serviceOf(settings_.topicPrefix, m.topic) && topics_.count(m.topic) != 0) {
      takeValue(m, calls);
    }
  }

  // Only answers to this client's own calls, by their correlation data, are kept.
  void takeAnswer(const Message& m) REQUIRES(mutex_) {
    if (!m.correlation) return;
    if (auto it = answers_.find(*m.correlation); it != answers_.end()) {
      it->second.emplace_back(m.payload);
    }
  }

  // A marker back: the first values waiting for it (or for an earlier one) are handed over.
  // Markers not of this client's, or ahead of what it sent, are someone else's: ignored.
  void takeMarker(std::string_view payload, std::vector<Initial>& initials) REQUIRES(mutex_) {
    const auto n = detail::markerNumber(payload, nonce_);
    if (!n || *n > syncSent_) return;
    syncSeen_ = std::max(syncSeen_, *n);
    for (auto it = initialPending_.begin(); it != initialPending_.end();) {
      if (it->marker > *n) {
        ++it;
        continue;
      }
      initials.push_back(std::move(*it));
      it = initialPending_.erase(it);
    }
  }

  // A value of a subscribed service: kept as the topic's last, and for its watchers.
  void takeValue(const Message& m, Calls& calls) REQUIRES(mutex_) {
    const auto property = [&](const char* name) {
      const auto it = m.properties.find(name);
      return it == m.properties.end() ? std::string() : it->second;
    };
    Value& kept = values_[m.topic];
    Value::Store::assign(kept, m.payload, property("format"), property("server"), spare_);
    kept.properties = m.properties;
    calls.value = kept;
    for (const auto& w : watchers_) {
      if (w->topic == m.topic) calls.watchers.push_back(w);
    }
  }

  // on the network thread: the callbacks a message called for
  void run(const Message& m, const Calls& calls) REQUIRES(callbackMutex_) {
    if (!calls.retained.empty()) {
      const Retained r{m.topic.substr(settings_.topicPrefix.size() + 1), std::string(m.payload),
                       m.properties, m.utf8, m.retain};
      for (const auto& w : calls.retained) {
        if (!w->active) continue;
        detail::guarded(("the callback of '" + w->filter + "'").c_str(), "going on",
                        [&] { w->onMessage(r); });
      }
    }
    for (const auto& w : calls.watchers) deliver(*w, calls.value);
    for (const auto& i : calls.initials) {
      if (!i.watcher->delivered) deliver(*i.watcher, i.value);
    }
  }

  // on the network thread, callbackMutex_ held: one user callback, its exceptions reported
  void deliver(Watcher& w, const Value& value) REQUIRES(callbackMutex_) {
    if (!w.active) return;
    w.delivered = true;
    detail::guarded(("the value callback of '" + w.topic + "'").c_str(), "going on",
                    [&] { w.onValue(value); });
  }

  const Settings settings_;
  const std::string clientId_, nonce_, syncTopic_, replyTopic_;

  detail::Mutex mutex_;  // guards the fields below
  CondVar cv_;
  detail::LiveServers servers_ GUARDED_BY(mutex_);          // presence records
  std::map<std::string, int> topics_ GUARDED_BY(mutex_);    // subscribed service topics, with users
  std::map<std::string, Value> values_ GUARDED_BY(mutex_);  // last value per subscribed topic
  std::set<std::shared_ptr<Watcher>> watchers_ GUARDED_BY(mutex_);
  std::set<std::shared_ptr<RetainedWatcher>> retainedWatchers_ GUARDED_BY(mutex_);
  std::vector<Initial> initialPending_ GUARDED_BY(mutex_);  // first values to hand over
  std::set<int> waiting_ GUARDED_BY(mutex_);                // operations whose answer is awaited
  std::map<int, Outcome> results_ GUARDED_BY(mutex_);       // their answers, until taken
  std::vector<int> firstSubscriptions_ GUARDED_BY(mutex_);
  std::set<std::string> reported_ GUARDED_BY(mutex_);  // topics whose refusal was reported
  bool connected_ GUARDED_BY(mutex_) = false;
  unsigned long syncSent_ GUARDED_BY(mutex_) = 0;
  unsigned long syncSeen_ GUARDED_BY(mutex_) = 0;
  bool repliesWanted_ GUARDED_BY(mutex_) = false;  // subscribed to replyTopic_
  unsigned long calls_ GUARDED_BY(mutex_) = 0;
  // Answers received for each call in progress, by correlation data, until taken.
  std::map<std::string, std::vector<std::string>> answers_ GUARDED_BY(mutex_);

  // The buffer of a value nobody holds any more, for the next one.
  const std::shared_ptr<Value::Store::Spare> spare_ = std::make_shared<Value::Store::Spare>();

  detail::Mutex callbackMutex_;  // held while user callbacks run
  std::atomic<std::thread::id> networkThread_{};
  std::atomic<std::uint64_t> connections_{0};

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
std::unique_ptr<Client::Subscription> Client::subscribeRetained(
    const std::string& filter, std::function<void(const Retained&)> onMessage) {
  return impl_->subscribeRetained(impl_, filter, std::move(onMessage));
}
std::uint64_t Client::connections() const {
  return impl_->connections();
}
std::optional<Retained> Client::readRetained(const std::string& topic) {
  return impl_->readRetained(impl_, topic);
}
void Client::send(const std::string& command, const std::string& bytes, bool requireServer) {
  impl_->send(command, bytes, requireServer);
}
std::string Client::call(const std::string& command, const std::string& bytes,
                         std::chrono::milliseconds timeout,
                         const std::function<void(const std::string&)>& onInterim) {
  return impl_->call(command, bytes, timeout, onInterim);
}
std::string Client::request(const std::string& name, const std::string& json,
                            std::chrono::milliseconds timeout) {
  return impl_->call(name, json, timeout, {}, true);
}

}  // namespace dim
