// A mosquitto plugin that binds every session and every per-user topic to its login:
// - a client id must begin with the login's user name and '/' ("writer/...", and
//   "conditions_server/..." for every link of the server): mosquitto hands a session to whoever
//   connects with its client id, so without this any reader could take a writer's or the
//   server's session over, and the commands queued in it;
// - "<prefix>/clients/<user>/..." and "<prefix>/replies/<user>/..." may be read (and the former
//   written) by that user only, which the dynamic-security plugin cannot say ("own user name"),
//   and by the trusted users (a bridge carrying other brokers' answers);
// - every message on "<prefix>/commands/..." and "<prefix>/rpc/..." carries the user property
//   "sender" with the sender's login, replacing any the client set, so the server knows whom
//   to answer. Messages from a trusted user (a bridge forwarding other brokers' clients) keep
//   the sender they came with. A last will on those topics is refused when it would go out:
//   mosquitto 2.0.11 shows a plugin neither the will at CONNECT nor its properties when it is
//   published, so its sender cannot be set, and a will is only ever a reader's forgery there;
// - a publish on "<prefix>/commands/..." larger than plugin_opt_command_size_limit bytes, or on
//   "<prefix>/rpc/..." larger than plugin_opt_request_size_limit (payload and properties), is
//   refused to its sender: the broker's own message_size_limit must let the server's largest
//   answers (a whole payload text in base64) through, which is more than a command may hold.
//   The broker reads such a packet whole before anyone sees it, so its sender's connections
//   from that address are then closed and its login refused there for plugin_opt_ban_seconds,
//   doubling (up to plugin_opt_ban_max_seconds) while it goes on: a flood costs the broker one
//   packet per connection and ban, not its time. Other users, and the same user at other
//   addresses (readers share a login), are never refused for it. Requests past
//   plugin_opt_request_rate a second (plugin_opt_request_burst at once) from one user and
//   address are such a flood too;
// - a session that is not connected holds at most plugin_opt_offline_bytes of messages under
//   the prefixes (the commands queued for a server excepted), and at most
//   plugin_opt_offline_sessions of a user's sessions hold any while they are away: the rest are
//   dropped for that session, as mosquitto drops what is past max_queued_bytes. Trusted users
//   are excepted. mosquitto 2.0.11 does not show a plugin a session's expiry, so the bound is
//   where an offline session costs memory: what is queued in it. A session's slot is freed when
//   it comes back, and plugin_opt_session_expiration seconds after it went (its lifetime at
//   most: persistent_client_expiration).
// It never accepts a login itself: the next authentication plugin (dynamic security) still
// checks the password, and decides everything this plugin does not refuse.
//   plugin /usr/lib/conditions-server/mosquitto_clientid_guard.so
//   plugin_opt_topic_prefixes dim
//   plugin_opt_trusted_users conditions-bridge
//   plugin_opt_command_size_limit 16777732
//   plugin_opt_request_size_limit 12288
//   plugin_opt_ban_seconds 4
//   plugin_opt_ban_max_seconds 900
//   plugin_opt_request_rate 100
//   plugin_opt_request_burst 500
//   plugin_opt_offline_sessions 4
//   plugin_opt_offline_bytes 2097152
//   plugin_opt_session_expiration 86400
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kSender = "sender";
constexpr const char* kAnonymous = "anonymous";  // the user part of an anonymous client's id

// What a session that is away holds of the messages this plugin bounds.
struct Away {
  std::string user;
  std::uint64_t bytes = 0;
  std::time_t since = 0;  // its first message while away: the session went before
  bool told = false;      // the broker's log said it is full
};

// A login refused at one address after a publish over its limit.
struct Ban {
  std::time_t until = 0;
  std::time_t length = 0;  // of the last refusal: doubles while publishes over the limit go on
  bool told = false;       // the broker's log named a login refused during it
};

// A connection to close at the next tick: never from inside the callback of its own packet.
struct Kick {
  std::string id, user, address;
};

// The requests a user may still send from one address at once.
struct Bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point at;
};

// The plugin's state. mosquitto calls every plugin callback on its one main thread.
struct Guard {
  mosquitto_plugin_id_t* id = nullptr;
  std::vector<std::string> prefixes{"dim"};
  std::vector<std::string> trusted;
  std::uint64_t commandSizeLimit = 0;    // 0: none
  std::uint64_t requestSizeLimit = 0;    // 0: none
  std::uint64_t offlineSessions = 4;     // per user
  std::uint64_t offlineBytes = 2 << 20;  // per session
  std::uint64_t sessionExpiration = 86400;
  std::uint64_t banSeconds = 4;  // 0: no connection closed, no login refused
  std::uint64_t banMaxSeconds = 900;
  std::map<std::pair<std::string, std::string>, Ban> bans;  // by user and address
  std::vector<Kick> kicks;
  std::uint64_t requestRate = 100;  // a second, per user and address; 0: no limit
  std::uint64_t requestBurst = 500;
  std::map<std::pair<std::string, std::string>, Bucket> buckets;
  std::chrono::steady_clock::time_point bucketsSwept;
  // The clients whose connection this plugin let through and that have not disconnected since,
  // with their ids: any other client a message goes to is a session that is away, and a publish
  // from one is its will.
  std::unordered_map<const mosquitto*, std::string> connected;
  // Each client id's newest connection, and the one it takes over while it connects: mosquitto
  // sends the old connection's will before that connection's disconnection event.
  std::unordered_map<std::string, const mosquitto*> newest;
  std::unordered_map<const mosquitto*, const mosquitto*> takesOver;
  // The sessions away that hold messages, and how many each user has.
  std::unordered_map<const mosquitto*, Away> away;
  std::unordered_map<std::string, std::uint64_t> awayOf;
  std::unordered_set<std::string> toldFull;  // users whose sessions the log said are all taken
  std::time_t swept = 0;                     // when expired sessions were last looked for

  bool isTrusted(const char* login) const {
    for (const auto& t : trusted) {
      if (login != nullptr && t == login) return true;
    }
    return false;
  }
  //! Connected, and not being taken over by a newer connection with its id.
  bool isConnected(const mosquitto* client) const {
    const auto c = connected.find(client);
    if (c == connected.end()) return false;
    const auto n = newest.find(c->second);
    return n != newest.end() && n->second == client;
  }
  void connect(const mosquitto* client, const std::string& clientId) {
    forget(client);
    connected[client] = clientId;
    const mosquitto*& n = newest[clientId];
    if (n != nullptr && n != client) takesOver[client] = n;
    n = client;
  }
  // A connection that ends, also one whose password was refused (the one it would have taken
  // over is then the newest again).
  void disconnect(const mosquitto* client) {
    const auto c = connected.find(client);
    if (c == connected.end()) return;
    const auto n = newest.find(c->second);
    const auto t = takesOver.find(client);
    if (n != newest.end() && n->second == client) {
      if (t != takesOver.end() && connected.count(t->second) != 0 &&
          connected.at(t->second) == c->second) {
        n->second = t->second;
      } else {
        newest.erase(n);
      }
    }
    if (t != takesOver.end()) takesOver.erase(t);
    connected.erase(c);
  }
  void forget(const mosquitto* client) {
    const auto a = away.find(client);
    if (a == away.end()) return;
    if (--awayOf[a->second.user] == 0) awayOf.erase(a->second.user);
    toldFull.erase(a->second.user);
    away.erase(a);
  }
};

std::string userOf(const mosquitto* client) {
  const char* user = mosquitto_client_username(client);
  return user == nullptr ? kAnonymous : user;
}

std::string addressOf(const mosquitto* client) {
  const char* a = mosquitto_client_address(client);
  return a == nullptr ? "" : a;
}

// A publish over its limit: closes its sender's connections from that address and refuses the
// login there for a while. The first ban is short (a client's bug); one that follows the last
// within its length is twice as long.
void shutOut(Guard& g, const mosquitto* client, const std::string& why) {
  if (g.banSeconds == 0 || g.isTrusted(mosquitto_client_username(client))) return;
  const std::string user = userOf(client);
  const std::string address = addressOf(client);
  const std::time_t now = std::time(nullptr);
  for (auto it = g.bans.begin(); it != g.bans.end();) {
    it = now >= it->second.until + it->second.length ? g.bans.erase(it) : std::next(it);
  }
  Ban& b = g.bans[{user, address}];
  if (now < b.until) return;  // a connection made before the ban: already being closed
  const auto base = static_cast<std::time_t>(g.banSeconds);
  const auto most = static_cast<std::time_t>(std::max(g.banMaxSeconds, g.banSeconds));
  b.length = b.length != 0 && now < b.until + b.length ? std::min(2 * b.length, most) : base;
  b.until = now + b.length;
  b.told = false;
  mosquitto_log_printf(MOSQ_LOG_NOTICE,
                       "clientid_guard: '%s' of user '%s' at %s %s: its connections from %s "
                       "are closed and user '%s' is refused there for %lld s",
                       mosquitto_client_id(client), user.c_str(), address.c_str(), why.c_str(),
                       address.c_str(), user.c_str(), static_cast<long long>(b.length));
  for (const auto& [c, id] : g.connected) {
    if (userOf(c) == user && addressOf(c) == address) g.kicks.push_back({id, user, address});
  }
}

void overLimit(Guard& g, const mosquitto* client, const char* topic, std::uint64_t bytes,
               std::uint64_t limit) {
  shutOut(g, client,
          "published " + std::to_string(bytes) + " bytes on '" + topic + "', past the limit of " +
              std::to_string(limit));
}

// Whether a user's requests from one address keep within plugin_opt_request_rate a second
// and plugin_opt_request_burst at once: past that they are a flood, which keeps the broker from
// the commands as surely as large packets do.
bool withinRate(Guard& g, const mosquitto* client) {
  if (g.requestRate == 0 || g.isTrusted(mosquitto_client_username(client))) return true;
  const auto now = std::chrono::steady_clock::now();
  const auto burst = static_cast<double>(std::max(g.requestBurst, std::uint64_t{1}));
  auto refill = [&](Bucket& b) {
    b.tokens = std::min(burst, b.tokens + static_cast<double>(g.requestRate) *
                                              std::chrono::duration<double>(now - b.at).count());
    b.at = now;
  };
  if (now - g.bucketsSwept > std::chrono::minutes(1)) {
    g.bucketsSwept = now;
    for (auto it = g.buckets.begin(); it != g.buckets.end();) {
      refill(it->second);
      it = it->second.tokens >= burst ? g.buckets.erase(it) : std::next(it);
    }
  }
  auto [b, made] = g.buckets.try_emplace({userOf(client), addressOf(client)}, Bucket{burst, now});
  if (!made) refill(b->second);
  if (b->second.tokens >= 1) {
    b->second.tokens -= 1;
    return true;
  }
  shutOut(g, client,
          "sent more than " + std::to_string(g.requestBurst) + " requests at once or " +
              std::to_string(g.requestRate) + " a second");
  b->second.tokens = burst;  // afresh after the refusal
  return false;
}

// Whether a login is refused at its address for now; the broker's log says so once per ban.
bool banned(Guard& g, const mosquitto* client, const std::string& user) {
  const auto b = g.bans.find({user, addressOf(client)});
  const std::time_t now = std::time(nullptr);
  if (b == g.bans.end() || now >= b->second.until) return false;
  if (!b->second.told) {
    b->second.told = true;
    mosquitto_log_printf(MOSQ_LOG_NOTICE,
                         "clientid_guard: refused user '%s' at %s for %lld s more: it published "
                         "past a limit",
                         user.c_str(), b->first.second.c_str(),
                         static_cast<long long>(b->second.until - now));
  }
  return true;
}

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text == nullptr ? "" : text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool startsWith(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

bool underPrefix(const Guard& g, std::string_view topic, const char* kind) {
  for (const auto& p : g.prefixes) {
    if (startsWith(topic, p + kind)) return true;
  }
  return false;
}

// A callback is a wall: nothing thrown may cross into the broker. A failure refuses. This is
// the plugin's own copy of the dim layer's guard (platform/dim/src/Guard.h): the plugin is a
// separate library built against mosquitto's plugin API alone, reports through the broker's
// log and answers with a mosquitto code, so it shares neither the dim library nor its stderr.
template <typename F>
int guarded(F&& f, int onFailure) {
  try {
    return f();
  } catch (const std::exception& e) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "clientid_guard: %s", e.what());
  } catch (...) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "clientid_guard: unknown error");
  }
  return onFailure;
}

int onBasicAuth(int, void* eventData, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        const auto* ed = static_cast<const mosquitto_evt_basic_auth*>(eventData);
        const char* id = mosquitto_client_id(ed->client);
        const std::string clientId = id == nullptr ? "" : id;
        const std::string user = ed->username == nullptr ? kAnonymous : ed->username;
        // A name with a topic separator or wildcard would make one user's topics another's.
        if (user.find_first_of("/+#") != std::string::npos) {
          mosquitto_log_printf(MOSQ_LOG_NOTICE,
                               "clientid_guard: refused user name '%s': it holds '/', '+' or '#'",
                               user.c_str());
          return MOSQ_ERR_AUTH;
        }
        if (!guard->isTrusted(ed->username) && banned(*guard, ed->client, user)) {
          return MOSQ_ERR_AUTH;
        }
        if (clientId.size() > user.size() + 1 && startsWith(clientId, user + "/")) {
          // Connected until its disconnection, which comes also when the password is refused.
          // A client at the address of a session gone for good takes its place.
          guard->connect(ed->client, clientId);
          return MOSQ_ERR_PLUGIN_DEFER;  // the password is still checked after this
        }
        mosquitto_log_printf(MOSQ_LOG_NOTICE,
                             "clientid_guard: refused client id '%s' to user '%s' (ids begin "
                             "with the user name and '/')",
                             clientId.c_str(), user.c_str());
        return MOSQ_ERR_AUTH;
      },
      MOSQ_ERR_AUTH);
}

// The user level of a per-user topic ("<prefix>/clients/<user>/..."), with its kind; nothing
// for other topics.
struct UserTopic {
  bool replies = false;
  std::string_view user;
};
bool userTopic(const Guard& g, std::string_view topic, UserTopic& out) {
  for (const auto& p : g.prefixes) {
    for (const char* kind : {"/clients/", "/replies/"}) {
      const std::string head = p + kind;
      if (!startsWith(topic, head)) continue;
      std::string_view rest = topic.substr(head.size());
      out.replies = std::strcmp(kind, "/replies/") == 0;
      out.user = rest.substr(0, rest.find('/'));
      return true;
    }
  }
  return false;
}

// Each queued message costs the broker its bookkeeping too.
constexpr std::uint64_t kQueuedOverhead = 256;

// Whether a message may be queued for a session that is away: within its user's sessions and
// its own bytes. Says so in the broker's log once per session, and once per user.
bool keepForAway(Guard& g, const mosquitto* client, std::string_view topic,
                 std::uint64_t payloadlen) {
  const std::string user = userOf(client);
  auto a = g.away.find(client);
  if (a == g.away.end()) {
    const std::time_t now = std::time(nullptr);
    auto held = [&] {
      const auto n = g.awayOf.find(user);
      return n == g.awayOf.end() ? 0 : n->second;
    };
    // Sessions that expired without coming back give their places up.
    if (now - g.swept > 60 || (g.offlineSessions != 0 && held() >= g.offlineSessions)) {
      g.swept = now;
      for (auto it = g.away.begin(); it != g.away.end();) {
        const auto next = std::next(it);
        if (now - it->second.since > static_cast<std::time_t>(g.sessionExpiration)) {
          g.forget(it->first);
        }
        it = next;
      }
    }
    if (g.offlineSessions != 0 && held() >= g.offlineSessions) {
      if (g.toldFull.insert(user).second) {
        mosquitto_log_printf(MOSQ_LOG_NOTICE,
                             "clientid_guard: %llu sessions of user '%s' already hold messages "
                             "while away (plugin_opt_offline_sessions): nothing is kept for its "
                             "other sessions while they are away, such as '%s'",
                             static_cast<unsigned long long>(g.offlineSessions), user.c_str(),
                             mosquitto_client_id(client));
      }
      return false;
    }
    a = g.away.emplace(client, Away{user, 0, now, false}).first;
    ++g.awayOf[user];
  }
  const std::uint64_t cost = payloadlen + topic.size() + kQueuedOverhead;
  if (g.offlineBytes != 0 && a->second.bytes + cost > g.offlineBytes) {
    if (!a->second.told) {
      a->second.told = true;
      mosquitto_log_printf(MOSQ_LOG_NOTICE,
                           "clientid_guard: session '%s' is away and holds %llu bytes: messages "
                           "past %llu bytes (plugin_opt_offline_bytes) are not kept for it",
                           mosquitto_client_id(client),
                           static_cast<unsigned long long>(a->second.bytes),
                           static_cast<unsigned long long>(g.offlineBytes));
    }
    return false;
  }
  a->second.bytes += cost;
  return true;
}

int onAclCheck(int, void* eventData, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        const auto* ed = static_cast<const mosquitto_evt_acl_check*>(eventData);
        if (ed->topic == nullptr) return MOSQ_ERR_PLUGIN_DEFER;
        const std::string_view topic = ed->topic;
        const bool trusted = guard->isTrusted(mosquitto_client_username(ed->client));
        const bool connected = guard->isConnected(ed->client);
        const bool commands = underPrefix(*guard, topic, "/commands/");
        const bool rpc = underPrefix(*guard, topic, "/rpc/");
        if (ed->access == MOSQ_ACL_WRITE) {
          if (commands && guard->commandSizeLimit != 0 &&
              ed->payloadlen > guard->commandSizeLimit) {
            overLimit(*guard, ed->client, ed->topic, ed->payloadlen, guard->commandSizeLimit);
            return MOSQ_ERR_ACL_DENIED;
          }
          if (rpc && guard->requestSizeLimit != 0 && ed->payloadlen > guard->requestSizeLimit) {
            overLimit(*guard, ed->client, ed->topic, ed->payloadlen, guard->requestSizeLimit);
            return MOSQ_ERR_ACL_DENIED;
          }
          if (rpc && connected && !withinRate(*guard, ed->client)) return MOSQ_ERR_ACL_DENIED;
          // A publish by a client whose disconnection came, or that a new connection with its
          // id takes over, is its last will.
          if ((commands || rpc) && !connected && !trusted) {
            mosquitto_log_printf(MOSQ_LOG_NOTICE,
                                 "clientid_guard: refused the will of '%s' on '%s': a will "
                                 "cannot carry its sender",
                                 mosquitto_client_id(ed->client), ed->topic);
            return MOSQ_ERR_ACL_DENIED;
          }
        }
        UserTopic t;
        if (userTopic(*guard, topic, t)) {
          const bool own = t.user == userOf(ed->client);
          switch (ed->access) {
            case MOSQ_ACL_READ:
            case MOSQ_ACL_SUBSCRIBE:
              if (!own && !trusted) return MOSQ_ERR_ACL_DENIED;
              break;
            case MOSQ_ACL_WRITE:
              // Replies are written by the server to others; the roles say who may.
              if (!own && !t.replies) return MOSQ_ERR_ACL_DENIED;
              break;
            default:
              break;
          }
        }
        // A message for a session that is away, except the commands queued for a server. One
        // at QoS 0 is never queued for it (mosquitto's queue_qos0_messages false).
        if (ed->access == MOSQ_ACL_READ && !connected && !trusted && !commands && ed->qos > 0 &&
            underPrefix(*guard, topic, "/") &&
            !keepForAway(*guard, ed->client, topic, ed->payloadlen)) {
          return MOSQ_ERR_ACL_DENIED;
        }
        return MOSQ_ERR_PLUGIN_DEFER;
      },
      MOSQ_ERR_ACL_DENIED);
}

// A client's disconnection, or a session away that ends: taken over by a new connection with
// its id, or resumed.
int onDisconnect(int, void* eventData, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        const auto* ed = static_cast<const mosquitto_evt_disconnect*>(eventData);
        guard->forget(ed->client);
        guard->disconnect(ed->client);
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_SUCCESS);
}

// Closes the connections of the users refused since the last tick, unless the id went to
// another address or user meanwhile. Their wills stay unsent.
int onTick(int, void*, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        std::vector<Kick> kicks;
        kicks.swap(guard->kicks);
        for (const Kick& k : kicks) {
          const auto n = guard->newest.find(k.id);
          if (n == guard->newest.end() || userOf(n->second) != k.user ||
              addressOf(n->second) != k.address) {
            continue;
          }
          mosquitto_kick_client_by_clientid(k.id.c_str(), false);
        }
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_SUCCESS);
}

// Copies one property of any kind to the end of a list.
bool copyProperty(const mosquitto_property* p, mosquitto_property** to) {
  const int id = mosquitto_property_identifier(p);
  switch (id) {
    case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR: {
      std::uint8_t v = 0;
      mosquitto_property_read_byte(p, id, &v, false);
      return mosquitto_property_add_byte(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL: {
      std::uint32_t v = 0;
      mosquitto_property_read_int32(p, id, &v, false);
      return mosquitto_property_add_int32(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_TOPIC_ALIAS: {
      std::uint16_t v = 0;
      mosquitto_property_read_int16(p, id, &v, false);
      return mosquitto_property_add_int16(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_SUBSCRIPTION_IDENTIFIER: {
      std::uint32_t v = 0;
      mosquitto_property_read_varint(p, id, &v, false);
      return mosquitto_property_add_varint(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_CORRELATION_DATA: {
      void* v = nullptr;
      std::uint16_t length = 0;
      if (mosquitto_property_read_binary(p, id, &v, &length, false) == nullptr) return false;
      const int rc = mosquitto_property_add_binary(to, id, v, length);
      std::free(v);
      return rc == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_RESPONSE_TOPIC:
    case MQTT_PROP_CONTENT_TYPE: {
      char* v = nullptr;
      if (mosquitto_property_read_string(p, id, &v, false) == nullptr) return false;
      const int rc = mosquitto_property_add_string(to, id, v);
      std::free(v);
      return rc == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_USER_PROPERTY: {
      char *k = nullptr, *v = nullptr;
      if (mosquitto_property_read_string_pair(p, id, &k, &v, false) == nullptr) return false;
      const int rc = mosquitto_property_add_string_pair(to, id, k, v);
      std::free(k);
      std::free(v);
      return rc == MOSQ_ERR_SUCCESS;
    }
    default:
      return true;  // nothing else belongs on a PUBLISH
  }
}

// About how many bytes a list of properties takes on the wire.
std::uint64_t propertyBytes(const mosquitto_property* list) {
  std::uint64_t n = 0;
  for (const mosquitto_property* p = list; p != nullptr; p = mosquitto_property_next(p)) {
    const int id = mosquitto_property_identifier(p);
    switch (id) {
      case MQTT_PROP_USER_PROPERTY: {
        char *k = nullptr, *v = nullptr;
        if (mosquitto_property_read_string_pair(p, id, &k, &v, false) != nullptr) {
          n += 5 + std::strlen(k) + std::strlen(v);
        }
        std::free(k);
        std::free(v);
        break;
      }
      case MQTT_PROP_RESPONSE_TOPIC:
      case MQTT_PROP_CONTENT_TYPE: {
        char* v = nullptr;
        if (mosquitto_property_read_string(p, id, &v, false) != nullptr) n += 3 + std::strlen(v);
        std::free(v);
        break;
      }
      case MQTT_PROP_CORRELATION_DATA: {
        void* v = nullptr;
        std::uint16_t length = 0;
        if (mosquitto_property_read_binary(p, id, &v, &length, false) != nullptr) n += 3 + length;
        std::free(v);
        break;
      }
      default:
        n += 5;
    }
  }
  return n;
}

bool isSender(const mosquitto_property* p) {
  if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) return false;
  char *k = nullptr, *v = nullptr;
  if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &k, &v, false) == nullptr) {
    return false;
  }
  const bool sender = std::strcmp(k, kSender) == 0;
  std::free(k);
  std::free(v);
  return sender;
}

int onMessage(int, void* eventData, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        auto* ed = static_cast<mosquitto_evt_message*>(eventData);
        if (ed->topic == nullptr) return MOSQ_ERR_SUCCESS;
        const bool named =
            underPrefix(*guard, ed->topic, "/commands/") || underPrefix(*guard, ed->topic, "/rpc/");
        if (!named) return MOSQ_ERR_SUCCESS;
        // A request's headers count too: the user properties alone could carry megabytes.
        if (guard->requestSizeLimit != 0 && underPrefix(*guard, ed->topic, "/rpc/")) {
          const std::uint64_t bytes = ed->payloadlen + propertyBytes(ed->properties);
          if (bytes > guard->requestSizeLimit) {
            overLimit(*guard, ed->client, ed->topic, bytes, guard->requestSizeLimit);
            return MOSQ_ERR_ACL_DENIED;
          }
        }
        const char* login = mosquitto_client_username(ed->client);
        if (guard->isTrusted(login)) return MOSQ_ERR_SUCCESS;
        mosquitto_property* kept = nullptr;
        for (const mosquitto_property* p = ed->properties; p != nullptr;
             p = mosquitto_property_next(p)) {
          if (isSender(p)) continue;
          if (!copyProperty(p, &kept)) {
            mosquitto_property_free_all(&kept);
            return MOSQ_ERR_NOMEM;
          }
        }
        if (login != nullptr &&
            mosquitto_property_add_string_pair(&kept, MQTT_PROP_USER_PROPERTY, kSender, login) !=
                MOSQ_ERR_SUCCESS) {
          mosquitto_property_free_all(&kept);
          return MOSQ_ERR_NOMEM;
        }
        mosquitto_property_free_all(&ed->properties);
        ed->properties = kept;
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_UNKNOWN);
}

// Takes the plugin's callbacks off the broker; unregistering one never registered is harmless.
void unregister(mosquitto_plugin_id_t* id) {
  mosquitto_callback_unregister(id, MOSQ_EVT_BASIC_AUTH, onBasicAuth, nullptr);
  mosquitto_callback_unregister(id, MOSQ_EVT_ACL_CHECK, onAclCheck, nullptr);
  mosquitto_callback_unregister(id, MOSQ_EVT_MESSAGE, onMessage, nullptr);
  mosquitto_callback_unregister(id, MOSQ_EVT_DISCONNECT, onDisconnect, nullptr);
  mosquitto_callback_unregister(id, MOSQ_EVT_TICK, onTick, nullptr);
}

}  // namespace

extern "C" {

int mosquitto_plugin_version(int count, const int* versions) {
  for (int i = 0; i < count; ++i) {
    if (versions[i] == 5) return 5;
  }
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* id, void** userData, mosquitto_opt* options,
                          int count) {
  // The Guard's own members allocate: everything here is inside the wall, and a failure leaves
  // nothing registered (the broker then refuses to start with this plugin).
  return guarded(
      [&]() -> int {
        auto guard = std::make_unique<Guard>();
        for (int i = 0; i < count; ++i) {
          if (std::strcmp(options[i].key, "topic_prefixes") == 0) {
            guard->prefixes = words(options[i].value);
          } else if (std::strcmp(options[i].key, "trusted_users") == 0) {
            guard->trusted = words(options[i].value);
          } else if (std::strcmp(options[i].key, "command_size_limit") == 0 ||
                     std::strcmp(options[i].key, "request_size_limit") == 0 ||
                     std::strcmp(options[i].key, "offline_sessions") == 0 ||
                     std::strcmp(options[i].key, "offline_bytes") == 0 ||
                     std::strcmp(options[i].key, "session_expiration") == 0 ||
                     std::strcmp(options[i].key, "ban_seconds") == 0 ||
                     std::strcmp(options[i].key, "ban_max_seconds") == 0 ||
                     std::strcmp(options[i].key, "request_rate") == 0 ||
                     std::strcmp(options[i].key, "request_burst") == 0) {
            const std::string key = options[i].key;
            std::uint64_t& to = key == "command_size_limit"   ? guard->commandSizeLimit
                                : key == "request_size_limit" ? guard->requestSizeLimit
                                : key == "offline_sessions"   ? guard->offlineSessions
                                : key == "offline_bytes"      ? guard->offlineBytes
                                : key == "ban_seconds"        ? guard->banSeconds
                                : key == "ban_max_seconds"    ? guard->banMaxSeconds
                                : key == "request_rate"       ? guard->requestRate
                                : key == "request_burst"      ? guard->requestBurst
                                                              : guard->sessionExpiration;
            char* end = nullptr;
            to = std::strtoull(options[i].value, &end, 10);
            if (end == options[i].value || *end != '\0' || options[i].value[0] == '-') {
              mosquitto_log_printf(MOSQ_LOG_ERR,
                                   "clientid_guard: plugin_opt_%s '%s' is not a whole number",
                                   options[i].key, options[i].value);
              return MOSQ_ERR_INVAL;
            }
          } else if (std::strcmp(options[i].key, "reserved_prefixes") == 0 ||
                     std::strcmp(options[i].key, "allowed_users") == 0) {
            mosquitto_log_printf(MOSQ_LOG_WARNING,
                                 "clientid_guard: plugin_opt_%s is no longer used: every client "
                                 "id now begins with its user name",
                                 options[i].key);
          }
        }
        if (guard->prefixes.empty()) {
          mosquitto_log_printf(MOSQ_LOG_ERR, "clientid_guard: plugin_opt_topic_prefixes is empty");
          return MOSQ_ERR_INVAL;
        }
        guard->id = id;
        for (const auto event : {MOSQ_EVT_BASIC_AUTH, MOSQ_EVT_ACL_CHECK, MOSQ_EVT_MESSAGE,
                                 MOSQ_EVT_DISCONNECT, MOSQ_EVT_TICK}) {
          const auto callback = event == MOSQ_EVT_BASIC_AUTH   ? onBasicAuth
                                : event == MOSQ_EVT_ACL_CHECK  ? onAclCheck
                                : event == MOSQ_EVT_MESSAGE    ? onMessage
                                : event == MOSQ_EVT_DISCONNECT ? onDisconnect
                                                               : onTick;
          if (const int r = mosquitto_callback_register(id, event, callback, nullptr, guard.get());
              r != MOSQ_ERR_SUCCESS) {
            unregister(id);
            return r;
          }
        }
        *userData = guard.release();
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_NOMEM);
}

int mosquitto_plugin_cleanup(void* userData, mosquitto_opt*, int) {
  return guarded(
      [&] {
        std::unique_ptr<Guard> guard(static_cast<Guard*>(userData));
        if (guard) unregister(guard->id);
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_UNKNOWN);
}

}  // extern "C"
